/* A GTK 3 window at the top left of the screen: a "Press me" button over the upper half and a label
 * over the lower half. The button's handler writes "pressed" to the file named by the argument. */
#include <gtk/gtk.h>
#include <stdio.h>

static void on_clicked(GtkButton* button, gpointer path) {
  (void)button;
  FILE* file = fopen((const char*)path, "w");
  if (file) {
    fputs("pressed", file);
    fclose(file);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "press test");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
  GtkWidget* button = gtk_button_new_with_label("Press me");
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), argv[1]);
  gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Just a label"), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
