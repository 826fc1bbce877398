// Writes the room signalling messages of the `livekit-client` package's protocol package as a
// protobuf descriptor set, so that protoc generates the C++ classes from the very definitions the
// browser viewer uses. Run with node from this folder after `npm ci`:
//   node describe_room_protocol.mjs ../room_protocol/room_protocol.desc
import { writeFileSync } from "node:fs";
import * as protocol from "@livekit/protocol";
import {
  FileDescriptorSet, FileDescriptorProto, DescriptorProto, FieldDescriptorProto,
  FieldDescriptorProto_Type, FieldDescriptorProto_Label, OneofDescriptorProto,
  EnumDescriptorProto, EnumValueDescriptorProto, MessageOptions,
} from "@bufbuild/protobuf";

const roots = [protocol.SignalRequest, protocol.SignalResponse, protocol.DataPacket];
const messages = new Map();  // typeName -> MessageType
const enums = new Map();     // typeName -> EnumType
const imports = new Set();

function visit(T) {
  if (messages.has(T.typeName)) return;
  if (!T.typeName.startsWith("livekit.")) {
    imports.add(`google/protobuf/${T.typeName.split(".").pop().toLowerCase()}.proto`);
    return;
  }
  messages.set(T.typeName, T);
  for (const f of T.fields.list()) {
    const v = f.kind === "map" ? f.V : f;
    if (v.kind === "message") visit(v.T);
    if (v.kind === "enum") visitEnum(v.T);
  }
}
function visitEnum(E) {
  if (E.typeName.startsWith("livekit.")) enums.set(E.typeName, E);
}
roots.forEach(visit);
// A type nested in a message needs that message too.
const exported = new Map(Object.values(protocol).filter((x) => x && x.typeName).map((x) => [x.typeName, x]));
for (let grew = true; grew;) {
  grew = false;
  for (const full of [...messages.keys(), ...enums.keys()]) {
    const parent = full.split(".").slice(0, -1).join(".");
    if (parent !== "livekit" && !messages.has(parent)) { visit(exported.get(parent)); grew = true; }
  }
}

const camel = (s) => s.split("_").map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join("");
const typeNumber = (kind, T) => kind === "scalar" ? T : kind === "enum" ? FieldDescriptorProto_Type.ENUM : FieldDescriptorProto_Type.MESSAGE;
const typeName = (kind, T) => kind === "scalar" ? undefined : "." + T.typeName;

function describeEnum(E, name) {
  return new EnumDescriptorProto({
    name,
    value: E.values.map((v) => new EnumValueDescriptorProto({ name: v.name, number: v.no })),
  });
}

function describeMessage(T, name) {
  const d = new DescriptorProto({ name });
  const oneofs = [];
  const oneofIndex = (n) => { let i = oneofs.indexOf(n); if (i < 0) { oneofs.push(n); i = oneofs.length - 1; } return i; };
  const synthetic = [];
  for (const f of T.fields.list()) {
    const fd = new FieldDescriptorProto({ name: f.name, number: f.no, jsonName: f.jsonName });
    if (f.kind === "map") {
      const entryName = camel(f.name) + "Entry";
      const entry = new DescriptorProto({ name: entryName, options: new MessageOptions({ mapEntry: true }) });
      entry.field.push(new FieldDescriptorProto({ name: "key", number: 1, label: FieldDescriptorProto_Label.OPTIONAL, type: f.K, jsonName: "key" }));
      entry.field.push(new FieldDescriptorProto({ name: "value", number: 2, label: FieldDescriptorProto_Label.OPTIONAL,
        type: typeNumber(f.V.kind, f.V.T), typeName: typeName(f.V.kind, f.V.T), jsonName: "value" }));
      d.nestedType.push(entry);
      fd.label = FieldDescriptorProto_Label.REPEATED;
      fd.type = FieldDescriptorProto_Type.MESSAGE;
      fd.typeName = `.${T.typeName}.${entryName}`;
    } else {
      fd.label = f.repeated ? FieldDescriptorProto_Label.REPEATED : FieldDescriptorProto_Label.OPTIONAL;
      fd.type = typeNumber(f.kind, f.T);
      fd.typeName = typeName(f.kind, f.T);
      if (f.oneof) fd.oneofIndex = oneofIndex(f.oneof.name);
      else if (f.opt) { fd.proto3Optional = true; synthetic.push([fd, "_" + f.name]); }
    }
    d.field.push(fd);
  }
  // Synthetic oneofs of optional fields come after the real ones.
  for (const [fd, n] of synthetic) fd.oneofIndex = oneofIndex(n);
  d.oneofDecl = oneofs.map((n) => new OneofDescriptorProto({ name: n }));
  return d;
}

const file = new FileDescriptorProto({
  name: "room_protocol.proto", package: "livekit", syntax: "proto3", dependency: [...imports].sort(),
});
const byName = new Map();
const all = [...messages.keys(), ...enums.keys()].sort((a, b) => a.split(".").length - b.split(".").length || a.localeCompare(b));
for (const full of all) {
  const path = full.slice("livekit.".length).split(".");
  const own = path.pop();
  const parent = path.length ? byName.get(path.join(".")) : undefined;
  if (path.length && !parent) throw new Error(`no parent message for ${full}`);
  if (messages.has(full)) {
    const d = describeMessage(messages.get(full), own);
    byName.set([...path, own].join("."), d);
    (parent ? parent.nestedType : file.messageType).push(d);
  } else {
    const e = describeEnum(enums.get(full), own);
    (parent ? parent.enumType : file.enumType).push(e);
  }
}
writeFileSync(process.argv[2], new FileDescriptorSet({ file: [file] }).toBinary());
console.log(`${messages.size} messages, ${enums.size} enums, imports: ${[...imports].join(" ")}`);
