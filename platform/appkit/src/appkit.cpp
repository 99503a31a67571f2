/*
 * Implements the model's state changes and the by-name wiring between views and controllers. Views
 * and windows own what is below them through shared pointers and point upwards with raw ones,
 * which removal and destructors have to clear. A user action such as performClick or pick updates
 * the control, then sendAction looks up the handler by selector in the target's map. Controllers
 * load their nib on first use: loadNib runs the registered builder, which fills the owner's
 * outlets through NibLoader.
 */
#include "platform/AppKit.h"
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include "platform/dispatch.h"

namespace appkit {

void assertMainThread(const char* what) {
#ifndef NDEBUG
    // On Linux the first thread's id equals the process id. The queue test also admits another
    // thread while it runs main queue blocks.
    bool main = syscall(SYS_gettid) == getpid() || platform::dispatch::onQueue(dispatch_get_main_queue());
    if (!main) {
        fprintf(stderr, "view code off the main thread: %s\n", what);
        abort();
    }
#else
    (void)what;
#endif
}

Color whiteColor() { return {"white"}; }
Color controlTextColor() { return {"controlTextColor"}; }
Color disabledControlTextColor() { return {"disabledControlTextColor"}; }

ImageRef imageNamed(const std::string& name) { return std::make_shared<Image>(Image{name, {32, 32}}); }
ImageRef iconForFile(const std::string& path) { return std::make_shared<Image>(Image{"icon:" + path, {32, 32}}); }
// Returns a new object because images are shared: changing the size in place would alter it for
// every holder.
ImageRef resized(const ImageRef& image, Size size) {
    if (!image) return nullptr;
    return std::make_shared<Image>(Image{image->name, size});
}

// View

View::View() = default;
// Outlets can keep children alive after their parent, so their raw back pointers are cleared here.
View::~View() {
    for (auto& v : subviews_) v->superview_ = nullptr;
}

void View::addSubview(std::shared_ptr<View> view) {
    assertMainThread("addSubview");
    // A view inside itself would own itself and send window() round an endless loop.
    if (!view || view.get() == this) return;
    auto keep = view;
    // Leaving the old parent first keeps a view in one list at a time. Adding a child again to the
    // same parent moves it to the end: [a, b] becomes [b, a] after adding a.
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
    assertMainThread("removeFromSuperview");
    View* parent = superview_;
    if (!parent) return;
    superview_ = nullptr;
    auto& list = parent->subviews_;
    // Erasing may release the last reference and destroy this view. That is why superview_ is
    // cleared beforehand and no member is used afterwards.
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
}

// Climbs to the root, since only a content view carries window_. A tree that is not installed in a
// window yields null.
Window* View::window() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return v->window_;
}

void View::setWantsLayer(bool on) {
    assertMainThread("setWantsLayer");
    // Turning it on twice keeps the existing layer and its colour; turning it off discards them.
    if (on && !layer_) layer_.emplace();
    if (!on) layer_.reset();
}

void View::setHidden(bool hidden) {
    assertMainThread("setHidden");
    hidden_ = hidden;
}

void View::setFrame(Rect frame) {
    assertMainThread("setFrame");
    frame_ = frame;
}

void View::addConstraint(const LayoutConstraint& c) {
    assertMainThread("addConstraint");
    constraints_.push_back(c);
}

// Responder

bool Responder::perform(const std::string& selector, View* sender) {
    auto it = actions_.find(selector);
    if (it == actions_.end()) return false;
    it->second(sender);
    return true;
}

bool Responder::connectOutlet(const std::string& name, const std::shared_ptr<View>& view) {
    auto it = outlets_.find(name);
    // False both for an unregistered name and when the slot's cast rejects the kind of view.
    return it != outlets_.end() && it->second(view);
}

void Responder::action(const std::string& selector, std::function<void(View*)> handler) {
    actions_[selector] = std::move(handler);
}

// Controls

void Control::setEnabled(bool enabled) {
    assertMainThread("setEnabled");
    enabled_ = enabled;
}

void Control::setTarget(const std::shared_ptr<Responder>& target, const std::string& selector) {
    target_ = target;
    action_ = selector;
}

void Control::sendAction() {
    assertMainThread("sendAction");
    if (!enabled_ || action_.empty()) return;
    // The locked pointer keeps the target alive while its handler runs. The result of perform is
    // dropped, so a selector the target does not know does nothing.
    if (auto t = target_.lock()) t->perform(action_, this);
}

void TextField::setStringValue(const std::string& text) {
    assertMainThread("setStringValue");
    text_ = text;
}

void TextField::setTextColor(Color color) {
    assertMainThread("setTextColor");
    color_ = std::move(color);
}

void Button::setTitle(const std::string& title) {
    assertMainThread("setTitle");
    title_ = title;
}

void Button::setState(int state) {
    assertMainThread("setState");
    state_ = state;
}

void Button::performClick() {
    assertMainThread("performClick");
    if (!isEnabled()) return;
    // Toggled before the action, so the handler reads the new state.
    if (checkBox_) state_ = state_ == OnState ? OffState : OnState;
    sendAction();
}

void PopUpButton::removeAllItems() {
    assertMainThread("removeAllItems");
    items_.clear();
    selected_ = -1;
}

// The returned reference is good only until items are next added, inserted or removed, as the
// vector may move. The first item added becomes the selection.
MenuItem& PopUpButton::addItem(const std::string& title) {
    assertMainThread("addItem");
    items_.push_back(MenuItem{title, nullptr, std::nullopt, true});
    if (selected_ < 0) selected_ = 0;
    return items_.back();
}

MenuItem& PopUpButton::insertItem(const std::string& title, size_t index) {
    assertMainThread("insertItem");
    index = std::min(index, items_.size());
    items_.insert(items_.begin() + long(index), MenuItem{title, nullptr, std::nullopt, true});
    // Keeps the same item selected when the list shifts: with [A, B] and B selected at 1,
    // inserting at 0 moves the selection to 2, while inserting at 2 leaves it at 1. With no
    // selection, the first item is taken.
    if (selected_ < 0) selected_ = 0;
    else if (long(index) <= selected_) ++selected_;
    return items_[index];
}

const MenuItem* PopUpButton::selectedItem() const {
    return selected_ >= 0 && size_t(selected_) < items_.size() ? &items_[size_t(selected_)] : nullptr;
}

void PopUpButton::selectItemAtIndex(long index) {
    assertMainThread("selectItemAtIndex");
    // An index out of range clears the selection. No action is sent, unlike pick.
    selected_ = index >= 0 && size_t(index) < items_.size() ? index : -1;
}

// Gives the first match. An item without a represented object equals no string.
long PopUpButton::indexOfItemWithRepresentedObject(const std::string& object) const {
    for (size_t k = 0; k < items_.size(); ++k)
        if (items_[k].representedObject == object) return long(k);
    return -1;
}

// Sends the action even if the item was already selected. False means that nothing changed; true
// does not say that a handler ran.
bool PopUpButton::pick(size_t index) {
    assertMainThread("pick");
    if (!isEnabled() || index >= items_.size() || !items_[index].enabled) return false;
    selected_ = long(index);
    sendAction();
    return true;
}

void ImageView::setImage(ImageRef image) {
    assertMainThread("setImage");
    image_ = std::move(image);
}

void ProgressIndicator::setIndeterminate(bool on) {
    assertMainThread("setIndeterminate");
    indeterminate_ = on;
}

void ProgressIndicator::setDoubleValue(double v) {
    assertMainThread("setDoubleValue");
    value_ = v;
}

void ProgressIndicator::startAnimation() {
    assertMainThread("startAnimation");
    animating_ = true;
}

void ProgressIndicator::stopAnimation() {
    assertMainThread("stopAnimation");
    animating_ = false;
}

double ProgressIndicator::fraction() const {
    // An empty or reversed range would otherwise divide by zero or give a meaningless share.
    if (indeterminate_ || max_ <= min_) return 0;
    // With the default range 0 to 100, a value of 40 gives 0.4 and 150 is held at 1.0.
    return std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0);
}

// Window

Window::Window() = default;
Window::~Window() {
    // The content view may be held elsewhere, and its window() must not return a destroyed window.
    if (content_) content_->window_ = nullptr;
}

void Window::setContentView(std::shared_ptr<View> view) {
    assertMainThread("setContentView");
    // Clearing the old link before setting the new one also works when the same view is passed
    // again.
    if (content_) content_->window_ = nullptr;
    content_ = std::move(view);
    if (content_) content_->window_ = this;
}

void Window::beginSheet(const std::shared_ptr<Window>& sheet, std::function<void(ModalResponse)> handler) {
    assertMainThread("beginSheet");
    // A refused call discards its handler without calling it.
    if (!sheet || sheet_) return; // one sheet at a time
    sheet_ = sheet;
    sheet->parent_ = this;
    handler_ = std::move(handler);
}

void Window::endSheet(Window* sheet, ModalResponse response) {
    assertMainThread("endSheet");
    if (!sheet || sheet != sheet_.get()) return;
    // The sheet and the handler are moved out before the call, so the handler can begin the next
    // sheet on this window without overwriting itself. keep holds the ended sheet until the
    // handler returns.
    auto keep = std::move(sheet_);
    keep->parent_ = nullptr;
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(response);
}

// Nibs

namespace {

// Created on first use, so registration from static initializers elsewhere does not depend on
// their order. Callers hold g_nibLock.
std::map<std::string, NibBuilder>& nibs() {
    static auto* n = new std::map<std::string, NibBuilder>;
    return *n;
}
std::mutex g_nibLock;

[[noreturn]] void brokenNib(const std::string& what) {
    fprintf(stderr, "broken nib: %s\n", what.c_str());
    abort();
}

} // namespace

void NibLoader::connect(const std::string& outletName, const std::shared_ptr<View>& view) {
    if (!owner_.connectOutlet(outletName, view)) brokenNib("outlet " + outletName);
}

void NibLoader::wire(Control& control, const std::string& selector) {
    // Throws if no shared_ptr owns the owner yet, so a controller must be created through one and
    // cannot load its nib from its own constructor.
    std::shared_ptr<Responder> target = owner_.shared_from_this();
    control.setTarget(target, selector);
}

void registerNib(const std::string& name, NibBuilder builder) {
    std::lock_guard<std::mutex> guard(g_nibLock);
    nibs()[name] = std::move(builder);
}

bool hasNib(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_nibLock);
    return nibs().count(name) > 0;
}

bool loadNib(const std::string& name, Responder& owner, std::shared_ptr<Window>* window) {
    // The builder is copied under the lock and run without it. A builder may then load or register
    // other nibs; with the mutex held, that would deadlock.
    NibBuilder builder;
    {
        std::lock_guard<std::mutex> guard(g_nibLock);
        auto it = nibs().find(name);
        if (it == nibs().end()) return false;
        builder = it->second;
    }
    assertMainThread("loadNib");
    NibLoader loader(owner);
    builder(loader);
    if (window) *window = loader.window;
    return true;
}

// The outlet stores a reference to loaded_, which the nib fills. Keeping it apart from view_ means
// isViewLoaded stays false while the builder is still running.
ViewController::ViewController(std::string nibName) : nibName_(std::move(nibName)) { outlet("view", loaded_); }

const std::shared_ptr<View>& ViewController::view() {
    if (!view_) {
        if (!loadNib(nibName_, *this) || !loaded_) brokenNib(nibName_);
        // Set before viewDidLoad, so that an override can call view() without loading the nib
        // again.
        view_ = loaded_;
        viewDidLoad();
    }
    return view_;
}

WindowController::WindowController(std::string windowNibName) : nibName_(std::move(windowNibName)) {}

const std::shared_ptr<Window>& WindowController::window() {
    if (!window_) {
        std::shared_ptr<Window> w;
        // A builder that leaves loader.window unset counts as broken, just like an unregistered
        // name.
        if (!loadNib(nibName_, *this, &w) || !w) brokenNib(nibName_);
        // Stored first for the same reason as in ViewController::view: windowDidLoad may call
        // window().
        window_ = w;
        windowDidLoad();
    }
    return window_;
}

} // namespace appkit
