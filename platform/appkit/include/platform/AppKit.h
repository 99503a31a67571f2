// A retained-mode UI model standing in for the platform's toolkit. The
// application's controllers build and drive this tree of views; a back end
// mirrors it into real widgets (the null back end of the tests mirrors
// nothing, so tests press buttons, pick pop-up items and read the state).
// Views are shared objects held by their superview and by outlets; "nibs"
// are layout builders registered by name that connect outlets and actions
// by name. View code runs on the main thread only (checked in debug
// builds).
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

// Aborts in debug builds when called off the main thread (the process's
// first thread, or a thread running a block of the main queue).
void assertMainThread(const char* what);

struct Color {
    std::string name; // "white", "controlTextColor", "disabledControlTextColor", ...
    bool operator==(const Color&) const = default;
};
Color whiteColor();
Color controlTextColor();
Color disabledControlTextColor();

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// A named image of the application's resources, or a file's workspace icon.
struct Image {
    std::string name;
    Size size;
};
using ImageRef = std::shared_ptr<Image>;
// The image of that name (32 x 32 points); never null here: a missing
// resource is the bundle's fault, and the name is what tests compare.
ImageRef imageNamed(const std::string& name);
// The icon of the file at path, named "icon:<path>".
ImageRef iconForFile(const std::string& path);
// A copy of the image resized to size.
ImageRef resized(const ImageRef& image, Size size);

struct Layer {
    Color backgroundColor;
};

class View;
class Window;

enum class LayoutAttribute { Leading, Trailing, Top, Bottom, Width, Height, NotAnAttribute };
enum class LayoutRelation { LessThanOrEqual, Equal, GreaterThanOrEqual };
struct LayoutConstraint {
    View* firstItem = nullptr;
    LayoutAttribute firstAttribute = LayoutAttribute::NotAnAttribute;
    LayoutRelation relation = LayoutRelation::Equal;
    View* secondItem = nullptr;
    LayoutAttribute secondAttribute = LayoutAttribute::NotAnAttribute;
    double multiplier = 1;
    double constant = 0;
};

class View : public std::enable_shared_from_this<View> {
public:
    View();
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    View* superview() const { return superview_; }
    // The window the view is in (through its superviews), or null.
    Window* window() const;

    bool wantsLayer() const { return layer_.has_value(); }
    void setWantsLayer(bool on);
    // Null unless layer-backed.
    Layer* layer() { return layer_ ? &*layer_ : nullptr; }

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    Rect frame() const { return frame_; }
    void setFrame(Rect frame);

    const std::vector<LayoutConstraint>& constraints() const { return constraints_; }
    void addConstraint(const LayoutConstraint& c);

private:
    friend class Window;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    Window* window_ = nullptr; // set on a window's content view
    std::optional<Layer> layer_;
    bool hidden_ = false;
    Rect frame_;
    std::vector<LayoutConstraint> constraints_;
};

// An object that receives actions by selector name ("cancelPressed:") and
// outlets by name from a nib.
class Responder : public std::enable_shared_from_this<Responder> {
public:
    virtual ~Responder() = default;
    // False for an unknown selector.
    bool perform(const std::string& selector, View* sender);
    // False for an unknown outlet or a view of the wrong kind.
    bool connectOutlet(const std::string& name, const std::shared_ptr<View>& view);

protected:
    void action(const std::string& selector, std::function<void(View*)> handler);
    template <typename T>
    void outlet(const std::string& name, std::shared_ptr<T>& slot) {
        outlets_[name] = [&slot](const std::shared_ptr<View>& v) {
            auto typed = std::dynamic_pointer_cast<T>(v);
            if (!typed) return false;
            slot = typed;
            return true;
        };
    }

private:
    std::map<std::string, std::function<void(View*)>> actions_;
    std::map<std::string, std::function<bool(const std::shared_ptr<View>&)>> outlets_;
};

class Control : public View {
public:
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    void setTarget(const std::shared_ptr<Responder>& target, const std::string& selector);
    const std::string& actionName() const { return action_; }
    // Sends the action to the target (held weakly) as a user's use would;
    // nothing when disabled or the target is gone.
    void sendAction();

private:
    bool enabled_ = true;
    std::weak_ptr<Responder> target_;
    std::string action_;
};

class TextField : public Control {
public:
    const std::string& stringValue() const { return text_; }
    void setStringValue(const std::string& text);
    Color textColor() const { return color_; }
    void setTextColor(Color color);

private:
    std::string text_;
    Color color_ = controlTextColor();
};

enum ControlState : int { OffState = 0, OnState = 1 };

class Button : public Control {
public:
    explicit Button(bool checkBox = false) : checkBox_(checkBox) {}
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    bool isCheckBox() const { return checkBox_; }
    int state() const { return state_; }
    void setState(int state);
    // A user's click: a check box toggles first; then the action.
    void performClick();
    // "\r" makes the button the window's default (Return presses it).
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(const std::string& key);

private:
    bool checkBox_;
    std::string keyEquivalent_;
    std::string title_;
    int state_ = OffState;
};

struct MenuItem {
    std::string title;
    ImageRef image;
    std::optional<std::string> representedObject;
    bool enabled = true;
};

class PopUpButton : public Control {
public:
    const std::vector<MenuItem>& items() const { return items_; }
    MenuItem& itemAt(size_t index) { return items_.at(index); }
    void removeAllItems();
    // Title, no action, empty key equivalent.
    MenuItem& addItem(const std::string& title);
    MenuItem& insertItem(const std::string& title, size_t index);
    // -1 when nothing is selected.
    long indexOfSelectedItem() const { return selected_; }
    const MenuItem* selectedItem() const;
    void selectItemAtIndex(long index);
    // -1 when no item carries that represented object.
    long indexOfItemWithRepresentedObject(const std::string& object) const;
    // A user's pick: selects an enabled item and sends the action.
    bool pick(size_t index);

private:
    std::vector<MenuItem> items_;
    long selected_ = -1;
};

class ImageView : public View {
public:
    ImageRef image() const { return image_; }
    void setImage(ImageRef image);

private:
    ImageRef image_;
};

class StackView : public View {
public:
    void addArrangedSubview(std::shared_ptr<View> view) { addSubview(std::move(view)); }
};

class ProgressIndicator : public View {
public:
    bool isIndeterminate() const { return indeterminate_; }
    void setIndeterminate(bool on);
    double minValue() const { return min_; }
    double maxValue() const { return max_; }
    void setMinValue(double v) { min_ = v; }
    void setMaxValue(double v) { max_ = v; }
    double doubleValue() const { return value_; }
    void setDoubleValue(double v);
    bool isAnimating() const { return animating_; }
    void startAnimation();
    void stopAnimation();
    // The filled share of the bar (0 when indeterminate).
    double fraction() const;

private:
    bool indeterminate_ = true;
    double min_ = 0, max_ = 100, value_ = 0;
    bool animating_ = false;
};

// Segments are picked one at a time; a disabled segment cannot be picked.
class SegmentedControl : public Control {
public:
    int segmentCount() const { return static_cast<int>(labels_.size()); }
    void setSegmentCount(int count);
    const std::string& labelForSegment(int segment) const { return labels_.at(segment); }
    void setLabel(const std::string& label, int segment);
    // -1 when none is selected.
    int selectedSegment() const { return selected_; }
    void setSelectedSegment(int segment);
    bool isEnabledForSegment(int segment) const { return enabledSegments_.at(segment); }
    void setEnabled(bool enabled, int segment);
    using Control::setEnabled;
    // A user's click on a segment: nothing when the control or the segment
    // is disabled; else selects it and sends the action.
    bool click(int segment);

private:
    std::vector<std::string> labels_;
    std::vector<bool> enabledSegments_;
    int selected_ = -1;
};

using ModalResponse = long;
constexpr ModalResponse ModalResponseCancel = 0;
constexpr ModalResponse ModalResponseContinue = -1002;

// A window's toolbar; its items are its subviews.
class Toolbar : public View {
public:
    std::string identifier;
};

class ViewController;

class Window : public std::enable_shared_from_this<Window> {
public:
    Window();
    ~Window();
    // Screen coordinates with y growing upwards (the frame's y is its
    // bottom edge).
    Rect frame() const { return frame_; }
    void setFrame(Rect frame);
    void setFrameTopLeftPoint(double left, double top);
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    bool titleHidden() const { return titleHidden_; }
    void setTitleHidden(bool hidden);
    const std::shared_ptr<Toolbar>& toolbar() const { return toolbar_; }
    void setToolbar(std::shared_ptr<Toolbar> toolbar);
    // The title bar's close button.
    Button& closeButton() { return *close_; }
    // The content view controller; its view becomes the content view and
    // the window takes the view's size, keeping its bottom-left corner.
    const std::shared_ptr<ViewController>& contentViewController() const { return contentController_; }
    void setContentViewController(std::shared_ptr<ViewController> controller);
    bool isVisible() const { return visible_; }
    void makeKeyAndOrderFront();
    // A click on the close button: nothing while it is disabled; else the
    // window closes and the application hears of it.
    bool performClose();
    // The default button of the content (key equivalent "\r"), or null.
    Button* defaultButton() const;
    const std::shared_ptr<View>& contentView() const { return content_; }
    void setContentView(std::shared_ptr<View> view);
    // The sheet shown on this window, and the window a sheet is shown on.
    Window* attachedSheet() const { return sheet_.get(); }
    Window* sheetParent() const { return parent_; }
    // Shows sheet on this window; handler gets the response of endSheet.
    void beginSheet(const std::shared_ptr<Window>& sheet, std::function<void(ModalResponse)> handler);
    // Ends a sheet of this window with the response.
    void endSheet(Window* sheet, ModalResponse response);

private:
    Rect frame_{0, 0, 640, 480};
    std::string title_;
    bool titleHidden_ = false;
    std::shared_ptr<Toolbar> toolbar_;
    std::shared_ptr<Button> close_;
    std::shared_ptr<ViewController> contentController_;
    bool visible_ = false;
    std::shared_ptr<View> content_;
    std::shared_ptr<Window> sheet_;
    Window* parent_ = nullptr;
    std::function<void(ModalResponse)> handler_;
};

// What a nib builder fills: the views it makes are connected to the owner's
// outlets and their actions to the owner, by name; a missing name aborts the
// load (a broken nib).
class NibLoader {
public:
    explicit NibLoader(Responder& owner) : owner_(owner) {}
    Responder& owner() { return owner_; }
    template <typename T>
    std::shared_ptr<T> make(const std::string& outletName = {}) {
        auto v = std::make_shared<T>();
        if (!outletName.empty()) connect(outletName, v);
        return v;
    }
    void connect(const std::string& outletName, const std::shared_ptr<View>& view);
    void wire(Control& control, const std::string& selector);
    // Set by window nibs.
    std::shared_ptr<Window> window;

private:
    Responder& owner_;
};
using NibBuilder = std::function<void(NibLoader&)>;
void registerNib(const std::string& name, NibBuilder builder);
bool hasNib(const std::string& name);
// Runs the builder of that name; false when there is none.
bool loadNib(const std::string& name, Responder& owner, std::shared_ptr<Window>* window = nullptr);

class ViewController : public Responder {
public:
    explicit ViewController(std::string nibName);
    const std::string& nibName() const { return nibName_; }
    // Loads the view from the nib on first use, then runs viewDidLoad.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    virtual void viewDidLoad() {}

private:
    std::string nibName_;
    std::shared_ptr<View> view_;
    std::shared_ptr<View> loaded_; // the "view" outlet
};

class WindowController : public Responder {
public:
    explicit WindowController(std::string windowNibName);
    const std::shared_ptr<Window>& window();
    virtual void windowDidLoad() {}

private:
    std::string nibName_;
    std::shared_ptr<Window> window_;
};

// One cell of a collection view: a view controller with an optional image
// view and label.
class CollectionViewItem : public ViewController {
public:
    // The item's view loads from the nib of that name.
    explicit CollectionViewItem(std::string nibName = "");
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected) { selected_ = selected; }
    std::shared_ptr<ImageView> imageView;
    std::shared_ptr<TextField> textField;

private:
    bool selected_ = false;
};

class CollectionView;
class CollectionViewDataSource {
public:
    virtual ~CollectionViewDataSource() = default;
    virtual long numberOfItems(CollectionView& view, long section) = 0;
    virtual std::shared_ptr<CollectionViewItem> itemForIndex(CollectionView& view, long index) = 0;
};
class CollectionViewDelegate {
public:
    virtual ~CollectionViewDelegate() = default;
    virtual void didSelectItems(CollectionView& view, const std::vector<long>& indexes) = 0;
};

// A single-section collection view; items are asked for from the data
// source on reload, insert and reload of an index.
class CollectionView : public View {
public:
    std::weak_ptr<CollectionViewDataSource> dataSource;
    std::weak_ptr<CollectionViewDelegate> delegate;
    using ItemFactory = std::function<std::shared_ptr<CollectionViewItem>()>;
    void registerClass(const std::string& identifier, ItemFactory factory);
    std::shared_ptr<CollectionViewItem> makeItem(const std::string& identifier, long index);
    void reloadData();
    void insertItem(long index);
    void deleteItem(long index);
    void reloadItem(long index);
    const std::vector<std::shared_ptr<CollectionViewItem>>& items() const { return items_; }
    // -1 when no item is selected.
    long selectedIndex() const { return selected_; }
    // A user's click on an item.
    void clickItem(long index);

private:
    std::shared_ptr<CollectionViewItem> fetch(long index);
    std::map<std::string, ItemFactory> classes_;
    std::vector<std::shared_ptr<CollectionViewItem>> items_;
    long selected_ = -1;
};

// Bit 19 of the modifier flags: the Option key.
constexpr unsigned long EventModifierFlagOption = 1ul << 19;

enum class TerminateReply { Cancel, Now };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

// The process's application object: the target of "terminate:".
class Application : public Responder {
public:
    static Application& shared();
    static std::shared_ptr<Application> sharedPtr();
    std::weak_ptr<ApplicationDelegate> delegate;
    // Asks the delegate; on "now" the application ends (the back end stops
    // its loop; the null back end only records it).
    void terminate();
    bool isTerminated() const { return terminated_; }
    void activate() { active_ = true; }
    bool isActive() const { return active_; }
    // The keys held now; the back end (or a test) sets them.
    unsigned long currentModifierFlags() const { return modifiers_; }
    void setCurrentModifierFlags(unsigned long flags) { modifiers_ = flags; }
    // Called by Window when it closes.
    void windowClosed();
    // The main menu's commands, in order (the back end shows them in a menu
    // bar of the main window).
    struct MenuCommand {
        std::string title;
        std::weak_ptr<Responder> target;
        std::string action;
        std::string keyEquivalent;
    };
    std::vector<MenuCommand> mainMenu;
    // A user's choice of the menu command with that title; false when there
    // is none or its target is gone.
    bool performMenuCommand(const std::string& title);
    // The back end's hook that ends the process's loop.
    std::function<void()> onTerminate;
    // Back to a fresh state (tests).
    void reset();

    Application();

private:
    bool terminated_ = false;
    bool active_ = false;
    unsigned long modifiers_ = 0;
};

// A message shown as a sheet with one "OK" button.
class Alert : public Responder {
public:
    Alert();
    static std::shared_ptr<Alert> fromError(const std::string& description);
    std::string messageText;
    std::string informativeText;
    // The alert's window, shown as a sheet on parent; handler gets the
    // response when the user dismisses it (pressButton).
    void beginSheetModal(Window& parent, std::function<void(ModalResponse)> handler);
    const std::shared_ptr<Window>& window() const { return window_; }
    // The user presses the alert's button.
    void dismiss();

private:
    std::shared_ptr<Window> window_;
    Window* parent_ = nullptr;
};

// Folders revealed in a file browser. Every request is recorded; the back
// end opens the browser (the null back end does not).
class Workspace {
public:
    static Workspace& shared();
    void selectFile(const std::string& file, const std::string& rootedAtPath);
    const std::vector<std::string>& revealed() const { return revealed_; }
    std::function<void(const std::string&)> opener;
    void reset() { revealed_.clear(); }

private:
    std::vector<std::string> revealed_;
};

// Bumped on every change of the tree, so that a back end knows when to
// mirror it again.
uint64_t generation();
void touch();

} // namespace appkit
