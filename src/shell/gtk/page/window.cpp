#include "shell/gtk/page/window.h"

#include <gdk/gdkx.h>

#include <cmath>

namespace hushlet::shell::gtk {

namespace {

// The region of a rounded rectangle, for the window's shape and input area.
cairo_region_t* rounded_region(int width, int height, double radius) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, width - radius, height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, const config::WindowConfig& config, MainThread& main_thread)
    : window_(GTK_WINDOW(gtk_application_window_new(app))),
      main_thread_(main_thread),
      corner_radius_(config.corner_radius) {
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  if (config.transparent) {
    // Only what the page paints shows. Without a compositor transparent pixels come out black,
    // which the shape below cuts away at the corners.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }

  // A close request hides: the window lives as long as the program.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<MainWindow*>(self)->do_hide();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                     static_cast<MainWindow*>(self)->placed_ = true;
                     return FALSE;
                   }),
                   this);
  // The shape follows the allocation, not configure-event: at configure time the allocation still
  // has the old size, so the shape lagged one resize behind and clipped or squared the page.
  g_signal_connect(window_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                     static_cast<MainWindow*>(self)->update_shape();
                   }),
                   this);
}

// Rounded corners: the window's X shape, and its input area, are cut to a rounded rectangle of
// the configured radius. The page's dark background fills the whole view, so the shape is what
// rounds the corners, with a compositor or without one (where transparent pixels would show
// black); clicks on the corners go through to what lies beneath.
void MainWindow::update_shape() {
  GtkWidget* widget = GTK_WIDGET(window_);
  if (!gtk_widget_get_realized(widget)) return;
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (width <= 2 * corner_radius_ || height <= 2 * corner_radius_) return;
  cairo_region_t* region = rounded_region(width, height, corner_radius_);
  gtk_widget_input_shape_combine_region(widget, region);
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

void MainWindow::on_main(std::function<void()> fn) {
  if (main_thread_.is_main_thread()) fn();
  else main_thread_.post(std::move(fn));
}

// A window without its page would show an empty frame; it waits for the page to load.
void MainWindow::when_page_ready(std::function<void()> fn) {
  if (page_) page_->before_show(std::move(fn));
  else fn();
}

void MainWindow::unminimize() {
  on_main([this] { gtk_window_deiconify(window_); });
}

void MainWindow::show() {
  on_main([this] {
    when_page_ready([this] {
      if (gtk_widget_get_visible(GTK_WIDGET(window_))) return;
      // Window managers place a re-shown window afresh; put it back where the user left it.
      if (position_) gtk_window_move(window_, position_->first, position_->second);
      gtk_widget_show(GTK_WIDGET(window_));
      if (page_) page_->shown();
    });
  });
}

void MainWindow::focus() {
  on_main([this] {
    when_page_ready([this] {
      const bool was_visible = gtk_widget_get_visible(GTK_WIDGET(window_));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      // A current server time, so the window manager's focus-stealing prevention lets it through.
      const guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(window_, time);
      if (page_ && !was_visible) page_->shown();
    });
  });
}

void MainWindow::hide() {
  on_main([this] { do_hide(); });
}

void MainWindow::do_hide() {
  if (page_) page_->hidden();
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  if (placed_) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    position_ = {x, y};
  }
  placed_ = false;
  gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::set_size(double width, double height) {
  // A window the user cannot resize only shrinks when its default size changes too.
  gtk_window_set_default_size(window_, static_cast<int>(width), static_cast<int>(height));
  gtk_window_resize(window_, static_cast<int>(width), static_cast<int>(height));
}

void MainWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

WindowSize MainWindow::inner_size() {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

double MainWindow::scale_factor() { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

bool MainWindow::is_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool MainWindow::is_focused() { return gtk_window_is_active(window_); }

}  // namespace hushlet::shell::gtk
