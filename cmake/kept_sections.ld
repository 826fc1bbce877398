/* Sections a program carries only to be read from its file (its version, which the version reader
   finds by the section's name): nothing in the program refers to them, so the linker's dropping of
   unreferenced sections would take them out. Added to the default layout, not replacing it. */
SECTIONS
{
  .quelby_version : { KEEP(*(.quelby_version)) }
}
INSERT AFTER .rodata;
