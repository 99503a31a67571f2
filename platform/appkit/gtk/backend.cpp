/*
 * Keeps GTK 3 widgets in step with the shown model windows by rebuilding them instead of patching
 * them. A 15 ms timer runs main queue blocks, compares the model's generation with the one last
 * mirrored and, when they differ, replaces the widget trees of visible windows and their sheets.
 * Input goes the other way: signal handlers lock a weak pointer to a model object, call its
 * user-action method and leave the redraw to a later pass. The mirror list and last generation are
 * shared without a lock, so everything belongs on the GTK thread. init must succeed before a
 * window is shown.
 */
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstring>
#include <map>
#include <vector>
#include "platform/AppKitGtk.h"
#include "platform/dispatch.h"

extern char** environ;

namespace appkit::gtk {

namespace {

// Ties one model window to its GTK windows. The model is held weakly, so mirroring does not keep a
// closed window alive; sheet is null while no sheet is mirrored.
struct Mirror {
    std::weak_ptr<Window> model;
    GtkWidget* window = nullptr;
    GtkWidget* sheet = nullptr;
};

// Allocated on first use and never freed, so no destructor runs over GTK pointers at exit.
std::vector<Mirror>& mirrors() {
    static auto* m = new std::vector<Mirror>;
    return *m;
}
// The generation shown by the last pass. The all-ones start value stands for "nothing mirrored"
// and makes the next mirrorAll do its work.
uint64_t g_mirrored = ~0ull;
// True while run is active, because gtk_main_quit may be called only when a main loop exists.
bool g_running = false;

template <typename T>
std::weak_ptr<T> weakOf(T* v) {
    return std::static_pointer_cast<T>(v->shared_from_this());
}

// The view may have been destroyed since the widget was built; the lock then gives null and the
// click is dropped.
void onButton(GtkWidget*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View>*>(data);
    if (auto v = std::dynamic_pointer_cast<Button>(weak->lock())) v->performClick();
}

// GLib calls this when the signal connection goes away, which includes the widget's destruction,
// so the heap-allocated weak pointer lives exactly as long as its handler.
void freeWeak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<View>*>(data); }

void connectClick(GtkWidget* w, View* v, const char* signal) {
    g_signal_connect_data(w, signal, G_CALLBACK(onButton), new std::weak_ptr<View>(v->shared_from_this()),
                          freeWeak, GConnectFlags(0));
}

// Maps model image names to themed icon names. The prefix test catches file icons:
// "icon:/Volumes/Data" gives "drive-harddisk", and a name without a rule gets the generic picture.
const char* iconFor(const std::string& name) {
    if (name == "ico-48-ok") return "emblem-ok-symbolic";
    if (name == "ico-48-arrow-error" || name == "NSCaution") return "dialog-warning";
    if (name.rfind("icon:", 0) == 0) return "drive-harddisk";
    return "image-x-generic";
}

GtkWidget* build(View* v);
GtkWidget* g_default = nullptr; // the "\r" button of the tree being built

// The label text is the key that finds the command, so two menu commands with the same title
// cannot be told apart here.
void onMenu(GtkMenuItem* item, gpointer) {
    Application::shared().performMenuCommand(gtk_menu_item_get_label(item));
}

GtkWidget* menuBar() {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* top = gtk_menu_item_new_with_label("APFS to HFS+");
    GtkWidget* menu = gtk_menu_new();
    for (const Application::MenuCommand& m : Application::shared().mainMenu) {
        GtkWidget* item = gtk_menu_item_new_with_label(m.title.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(onMenu), nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return bar;
}

// Builds the children in subview order. Hidden ones come back as null from build and take up no
// space.
GtkWidget* box(View* v, GtkOrientation o) {
    GtkWidget* b = gtk_box_new(o, 6);
    for (const auto& s : v->subviews())
        if (GtkWidget* c = build(s.get())) gtk_box_pack_start(GTK_BOX(b), c, FALSE, FALSE, 2);
    return b;
}

// Handler data for widgets that stand for one position of a view; each gets its own copy, released
// by freePick.
struct PickData {
    std::weak_ptr<View> view;
    long index;
};
void freePick(gpointer data, GClosure*) { delete static_cast<PickData*>(data); }

void onSegment(GtkWidget*, gpointer data) {
    auto* d = static_cast<PickData*>(data);
    if (auto s = std::dynamic_pointer_cast<SegmentedControl>(d->view.lock())) s->click(static_cast<int>(d->index));
}

void onItem(GtkWidget*, gpointer data) {
    auto* d = static_cast<PickData*>(data);
    if (auto s = std::dynamic_pointer_cast<CollectionView>(d->view.lock())) s->clickItem(d->index);
}

void onCombo(GtkComboBox* combo, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View>*>(data);
    auto p = std::dynamic_pointer_cast<PopUpButton>(weak->lock());
    int i = gtk_combo_box_get_active(combo);
    // GTK reports -1 when no row is active. A row the model already has selected is skipped, so
    // the action is not sent again for an unchanged choice.
    if (p && i >= 0 && i != p->indexOfSelectedItem()) p->pick(static_cast<size_t>(i));
}

// Turns a view and its descendants into a new widget, or null when hidden. The kinds are told
// apart by dynamic_cast, and a view that matches none becomes a vertical box of its children, so
// plain containers still show their contents. A new kind of view needs its own branch before that
// fallback.
GtkWidget* build(View* v) {
    if (!v || v->isHidden()) return nullptr;
    GtkWidget* w = nullptr;
    if (auto* t = dynamic_cast<TextField*>(v)) {
        w = gtk_label_new(t->stringValue().c_str());
        gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(w), 70);
        // The model expresses dimmed text by colour alone; GTK expresses it by sensitivity.
        gtk_widget_set_sensitive(w, t->textColor() != disabledControlTextColor());
    } else if (auto* b = dynamic_cast<Button*>(v)) {
        if (b->isCheckBox()) {
            w = gtk_check_button_new_with_label(b->title().c_str());
            // Must come before connectClick: setting a toggle active emits "clicked". With the
            // handler attached, a box whose model is on would run performClick while being built
            // and turn the model off.
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), b->state() == OnState);
        } else {
            w = gtk_button_new_with_label(b->title().c_str());
        }
        gtk_widget_set_sensitive(w, b->isEnabled());
        connectClick(w, v, "clicked");
        // If several enabled buttons answer to Return, the last one built wins. A disabled one is
        // passed over.
        if (b->keyEquivalent() == "\r" && b->isEnabled()) {
            gtk_widget_set_can_default(w, TRUE);
            g_default = w;
        }
    } else if (auto* p = dynamic_cast<PopUpButton*>(v)) {
        w = gtk_combo_box_text_new();
        for (const MenuItem& i : p->items()) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), i.title.c_str());
        // An index of -1 leaves the combo box without an active row. Set before "changed" is
        // connected, so that building does not count as a pick.
        gtk_combo_box_set_active(GTK_COMBO_BOX(w), static_cast<int>(p->indexOfSelectedItem()));
        gtk_widget_set_sensitive(w, p->isEnabled());
        g_signal_connect_data(w, "changed", G_CALLBACK(onCombo), new std::weak_ptr<View>(v->shared_from_this()),
                              freeWeak, GConnectFlags(0));
    } else if (auto* s = dynamic_cast<SegmentedControl*>(v)) {
        w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(w), "linked");
        for (int i = 0; i < s->segmentCount(); ++i) {
            GtkWidget* t = gtk_toggle_button_new_with_label(s->labelForSegment(i).c_str());
            // As with check boxes, the state is set before the handler is connected, or building
            // the selected segment would click it.
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(t), s->selectedSegment() == i);
            gtk_widget_set_sensitive(t, s->isEnabled() && s->isEnabledForSegment(i));
            g_signal_connect_data(t, "clicked", G_CALLBACK(onSegment), new PickData{v->shared_from_this(), i},
                                  freePick, GConnectFlags(0));
            gtk_box_pack_start(GTK_BOX(w), t, FALSE, FALSE, 0);
        }
    } else if (auto* pi = dynamic_cast<ProgressIndicator*>(v)) {
        w = gtk_progress_bar_new();
        if (pi->isIndeterminate()) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w));
        else gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), pi->fraction());
    } else if (auto* iv = dynamic_cast<ImageView*>(v)) {
        w = gtk_image_new_from_icon_name(iconFor(iv->image() ? iv->image()->name : ""), GTK_ICON_SIZE_DIALOG);
    } else if (auto* cv = dynamic_cast<CollectionView*>(v)) {
        w = gtk_flow_box_new();
        // Counts every item, including null and unloaded ones, so the index given to clickItem
        // matches the position in items().
        long i = 0;
        for (const auto& item : cv->items()) {
            GtkWidget* b = gtk_toggle_button_new();
            // view() would load the nib on first use, and mirroring must not cause that. An item
            // that is not loaded yet still gets an empty toggle.
            if (item && item->isViewLoaded())
                if (GtkWidget* inner = build(item->view().get())) gtk_container_add(GTK_CONTAINER(b), inner);
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), cv->selectedIndex() == i);
            g_signal_connect_data(b, "clicked", G_CALLBACK(onItem), new PickData{v->shared_from_this(), i}, freePick,
                                  GConnectFlags(0));
            gtk_container_add(GTK_CONTAINER(w), b);
            ++i;
        }
        gtk_widget_set_size_request(w, 480, 120);
    } else if (dynamic_cast<StackView*>(v) && v->superview() && dynamic_cast<StackView*>(v->superview()) == nullptr &&
               v->subviews().size() > 1 && dynamic_cast<Button*>(v->subviews()[0].get())) {
        // Taken for a stack view with two or more children, the first a button, whose parent is
        // not a stack view. Two buttons stacked directly in a plain view lie side by side; the
        // same stack nested in another stack view runs vertically.
        w = box(v, GTK_ORIENTATION_HORIZONTAL); // a row of buttons
    } else if (dynamic_cast<Toolbar*>(v)) {
        w = box(v, GTK_ORIENTATION_HORIZONTAL);
    } else {
        w = box(v, GTK_ORIENTATION_VERTICAL);
    }
    return w;
}

// Replaces the whole content of a GTK window with a fresh tree for model. Widget state that the
// model does not hold, such as keyboard focus, is lost with the old tree. Sheets pass withMenu as
// false.
void fill(GtkWidget* gw, const Window& model, bool withMenu) {
    // A GTK window holds a single child, so the old tree has to go before the new root is added.
    // Its handler data is freed along with it.
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(gw))) gtk_widget_destroy(old);
    // build records the Return button here, since a button can become the default only once it
    // sits inside a window. The grab therefore waits until root has been added.
    g_default = nullptr;
    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(root), 12);
    if (withMenu && !Application::shared().mainMenu.empty())
        gtk_box_pack_start(GTK_BOX(root), menuBar(), FALSE, FALSE, 0);
    if (model.toolbar())
        if (GtkWidget* t = build(model.toolbar().get())) gtk_box_pack_start(GTK_BOX(root), t, FALSE, FALSE, 0);
    if (GtkWidget* c = build(model.contentView().get())) gtk_box_pack_start(GTK_BOX(root), c, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(gw), root);
    gtk_window_set_title(GTK_WINDOW(gw), model.titleHidden() ? "" : model.title().c_str());
    gtk_window_set_deletable(GTK_WINDOW(gw), const_cast<Window&>(model).closeButton().isEnabled());
    gtk_widget_show_all(gw);
    // Return presses the default button.
    if (g_default) gtk_widget_grab_default(g_default);
    g_default = nullptr;
}

// Returning TRUE stops GTK's default handling, which would destroy the window that Mirror::window
// still points to.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<Window>*>(data);
    if (auto w = weak->lock()) w->performClose();
    return TRUE; // the model decides; the mirror follows
}

void freeWindowWeak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(data); }

void mirrorAll() {
    uint64_t now = generation();
    if (now == g_mirrored) return;
    // Stored before the rebuild, so a change that arrives during this pass differs from it and
    // triggers another one.
    g_mirrored = now;
    // Nothing called from this loop may call show: its push_back can move the vector and leave m
    // dangling.
    for (Mirror& m : mirrors()) {
        auto model = m.model.lock();
        // The GTK window is hidden but kept, so if the model becomes visible again, fill shows the
        // same one. The sheet's window is destroyed and created anew when needed.
        if (!model || !model->isVisible()) {
            if (m.sheet) gtk_widget_destroy(m.sheet);
            if (m.window) gtk_widget_hide(m.window);
            m.sheet = nullptr;
            continue;
        }
        fill(m.window, *model, true);
        Window* sheet = model->attachedSheet();
        // Only the end of a sheet destroys its window. If one sheet was replaced by another
        // between two passes, the existing GTK window is refilled.
        if (m.sheet && !sheet) {
            gtk_widget_destroy(m.sheet);
            m.sheet = nullptr;
        }
        if (sheet) {
            if (!m.sheet) {
                m.sheet = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                gtk_window_set_transient_for(GTK_WINDOW(m.sheet), GTK_WINDOW(m.window));
                gtk_window_set_modal(GTK_WINDOW(m.sheet), TRUE);
                gtk_window_set_deletable(GTK_WINDOW(m.sheet), FALSE);
            }
            fill(m.sheet, *sheet, false);
        }
    }
}

// Blocks run before mirroring, so what they change in the model appears in the same tick.
gboolean tick(gpointer) {
    platform::dispatch::runMainUntil([] { return false; }, 0);
    mirrorAll();
    return G_SOURCE_CONTINUE;
}

void openFolder(const std::string& path) {
    // No shell: the path is one argument.
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    pid_t pid;
    // The child watch reaps the process when it exits; without it a zombie would remain for each
    // opened folder. A failed spawn is ignored.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        g_child_watch_add(pid, [](GPid, gint, gpointer) {}, nullptr);
}

} // namespace

// The connection is tried once and the answer kept, so later calls return the first result.
bool init() {
    static bool ok = gtk_init_check(nullptr, nullptr);
    if (ok) {
        // The static initializer makes repeated calls harmless: a second timer would run the queue
        // and the mirroring twice as often.
        static bool once = [] {
            g_timeout_add(15, tick, nullptr);
            Workspace::shared().opener = openFolder;
            Application::shared().onTerminate = [] {
                if (g_running) gtk_main_quit();
            };
            return true;
        }();
        (void)once;
    }
    return ok;
}

// Needs a successful init. The caller must keep the window alive and should call this once per
// window, as each call adds another mirror. A model that is not visible stays unshown until a
// later pass finds it visible.
void show(const std::shared_ptr<Window>& window) {
    Mirror m;
    m.model = window;
    m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    Rect f = window->frame();
    gtk_window_set_default_size(GTK_WINDOW(m.window), static_cast<int>(f.width), static_cast<int>(f.height));
    g_signal_connect_data(m.window, "delete-event", G_CALLBACK(onDelete), new std::weak_ptr<Window>(window),
                          freeWindowWeak, GConnectFlags(0));
    mirrors().push_back(m);
    // The generation may be unchanged since the last pass, and mirrorAll would then skip the new
    // window.
    g_mirrored = ~0ull;
    mirrorAll();
}

void sync() {
    // Handling events can queue blocks or change the model, so further rounds carry the results
    // through. The fixed count keeps a model that changes constantly from blocking here forever.
    for (int round = 0; round < 3; ++round) {
        platform::dispatch::runMainUntil([] { return false; }, 0);
        mirrorAll();
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
}

void run() {
    g_running = true;
    // A termination before this point found g_running false and quit nothing. Entering the loop
    // now would leave nobody to end it.
    if (!Application::shared().isTerminated()) gtk_main();
    g_running = false;
}

// Syncs first, so the picture has the current model and a settled size. It returns false for a
// window that was not passed to show or has no size yet.
bool snapshot(const Window& window, const std::string& path) {
    sync();
    for (const Mirror& m : mirrors()) {
        auto model = m.model.lock();
        if (model.get() != &window || !m.window) continue;
        GtkWidget* w = m.window;
        int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
        if (width <= 0 || height <= 0) return false;
        // Prefers the pixels of the real window. If they cannot be read or saved, control falls
        // through to the offscreen drawing.
        if (GdkWindow* gdkWindow = gtk_widget_get_window(w)) {
            if (GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, width, height)) {
                gboolean ok = gdk_pixbuf_save(shown, path.c_str(), "png", nullptr, nullptr);
                g_object_unref(shown);
                if (ok) return true;
            }
        }
        // Without a readable window: drawn offscreen from the widget tree.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(w, cr);
        cairo_destroy(cr);
        // The pixbuf is a copy of the pixels, so the surface can be destroyed before saving.
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
        cairo_surface_destroy(surface);
        if (!pixbuf) return false;
        gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        return ok;
    }
    return false;
}

} // namespace appkit::gtk
