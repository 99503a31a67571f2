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

private:
    bool checkBox_;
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

using ModalResponse = long;
constexpr ModalResponse ModalResponseCancel = 0;
constexpr ModalResponse ModalResponseContinue = -1002;

class Window : public std::enable_shared_from_this<Window> {
public:
    Window();
    ~Window();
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

} // namespace appkit
