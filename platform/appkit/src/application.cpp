/*
 * Gives behaviour to controls, a collection view, the application object, alerts and a workspace.
 * User input takes one path: a click checks its index, updates the selection, then reports outward
 * through an action or a weakly held delegate. The collection view keeps items_ in step with its
 * data source, so the source must change before insertItem or reloadItem asks it for an item. Menu
 * commands and alert buttons reach their objects through action names registered in the
 * constructors.
 */
#include <cstdlib>
#include "platform/AppKit.h"

namespace appkit {

void Button::setKeyEquivalent(const std::string& key) {
    keyEquivalent_ = key;
    touch();
}

// Segmented control

void SegmentedControl::setSegmentCount(int count) {
    // New segments start enabled with an empty label. Shrinking from 3 to 2 while segment 2 is
    // selected clears the selection to -1; growing keeps it.
    labels_.resize(count);
    enabledSegments_.resize(count, true);
    if (selected_ >= count) selected_ = -1;
    touch();
}

void SegmentedControl::setLabel(const std::string& label, int segment) {
    // at() throws std::out_of_range for a bad segment, where setSelectedSegment turns one into "no
    // selection".
    labels_.at(segment) = label;
    touch();
}

void SegmentedControl::setSelectedSegment(int segment) {
    assertMainThread("setSelectedSegment");
    selected_ = segment >= 0 && segment < segmentCount() ? segment : -1;
    touch();
}

void SegmentedControl::setEnabled(bool enabled, int segment) {
    enabledSegments_.at(segment) = enabled;
    touch();
}

// Unlike setSelectedSegment, this respects the enabled flags and sends the action, even when the
// segment was already selected. The range tests must come before enabledSegments_ is indexed.
bool SegmentedControl::click(int segment) {
    if (!isEnabled() || segment < 0 || segment >= segmentCount() || !enabledSegments_[segment]) return false;
    setSelectedSegment(segment);
    sendAction();
    return true;
}

// Collection view

CollectionViewItem::CollectionViewItem(std::string nibName) : ViewController(std::move(nibName)) {}

void CollectionView::registerClass(const std::string& identifier, ItemFactory factory) {
    classes_[identifier] = std::move(factory);
}

// An unregistered identifier ends the process, so registerClass has to run first for each
// identifier in use.
std::shared_ptr<CollectionViewItem> CollectionView::makeItem(const std::string& identifier, long) {
    auto it = classes_.find(identifier);
    if (it == classes_.end()) {
        fprintf(stderr, "no collection-view item class %s\n", identifier.c_str());
        abort();
    }
    return it->second();
}

// Gives null when the data source is gone or supplies no item. Callers store that null to keep
// positions aligned, which is why items_ entries are tested before use.
std::shared_ptr<CollectionViewItem> CollectionView::fetch(long index) {
    auto source = dataSource.lock();
    auto item = source ? source->itemForIndex(*this, index) : nullptr;
    if (item) addSubview(item->view());
    return item;
}

void CollectionView::reloadData() {
    assertMainThread("reloadData");
    for (auto& i : items_)
        if (i && i->isViewLoaded()) i->view()->removeFromSuperview();
    // Old views are detached above, while items_ still reaches them. The selection is dropped too,
    // since its index may mean another item after the reload.
    items_.clear();
    selected_ = -1;
    auto source = dataSource.lock();
    long n = source ? source->numberOfItems(*this, 0) : 0;
    for (long i = 0; i < n; ++i) items_.push_back(fetch(i));
    touch();
}

void CollectionView::insertItem(long index) {
    assertMainThread("insertItem");
    if (index < 0 || index > static_cast<long>(items_.size())) return;
    items_.insert(items_.begin() + index, fetch(index));
    // Keeps the selection on the same item: with 2 selected, an insert at 2 makes it 3, while an
    // insert at 3 leaves it. No selection (-1) is below any valid index and stays.
    if (selected_ >= index) ++selected_;
    touch();
}

void CollectionView::deleteItem(long index) {
    assertMainThread("deleteItem");
    if (index < 0 || index >= static_cast<long>(items_.size())) return;
    if (items_[index] && items_[index]->isViewLoaded()) items_[index]->view()->removeFromSuperview();
    items_.erase(items_.begin() + index);
    // With 4 selected, deleting 1 gives 3, deleting 4 gives -1, and deleting 5 changes nothing.
    if (selected_ == index) selected_ = -1;
    else if (selected_ > index) --selected_;
    touch();
}

void CollectionView::reloadItem(long index) {
    assertMainThread("reloadItem");
    if (index < 0 || index >= static_cast<long>(items_.size())) return;
    if (items_[index] && items_[index]->isViewLoaded()) items_[index]->view()->removeFromSuperview();
    items_[index] = fetch(index);
    // The source may hand back a different object, so the selected state is applied again.
    if (items_[index] && selected_ == index) items_[index]->setSelected(true);
    touch();
}

void CollectionView::clickItem(long index) {
    assertMainThread("clickItem");
    if (index < 0 || index >= static_cast<long>(items_.size())) return;
    // The old item is deselected first, so clicking the selected item again still leaves it
    // selected. The delegate is called last and sees the finished state.
    if (selected_ >= 0 && items_[selected_]) items_[selected_]->setSelected(false);
    selected_ = index;
    if (items_[index]) items_[index]->setSelected(true);
    touch();
    if (auto d = delegate.lock()) d->didSelectItems(*this, {index});
}

// Application

Application::Application() : Responder() {
    action("terminate:", [this](View*) { terminate(); });
}

std::shared_ptr<Application> Application::sharedPtr() {
    // The pointer is allocated once and never deleted, so the application stays usable while other
    // static objects are destroyed at exit.
    static auto* app = new std::shared_ptr<Application>(std::make_shared<Application>());
    return *app;
}

Application& Application::shared() { return *sharedPtr(); }

// A delegate can stop this only by answering Cancel; with no delegate it goes ahead. terminated_
// is set before onTerminate runs, so the callback sees it.
void Application::terminate() {
    assertMainThread("terminate");
    if (auto d = delegate.lock())
        if (d->applicationShouldTerminate() == TerminateReply::Cancel) return;
    terminated_ = true;
    if (onTerminate) onTerminate();
}

// A matching entry whose target has expired is passed over, and a later entry with the same title
// may still run.
bool Application::performMenuCommand(const std::string& title) {
    for (const MenuCommand& m : mainMenu)
        if (m.title == title)
            if (auto t = m.target.lock()) return t->perform(m.action, nullptr);
    return false;
}

void Application::windowClosed() {
    auto d = delegate.lock();
    if (d && d->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

// Actions registered by the constructor are not touched, so "terminate:" still works afterwards.
void Application::reset() {
    delegate.reset();
    terminated_ = false;
    active_ = false;
    modifiers_ = 0;
    onTerminate = nullptr;
    mainMenu.clear();
}

// Alert

Alert::Alert() {
    action("alertButtonPressed:", [this](View*) { dismiss(); });
}

std::shared_ptr<Alert> Alert::fromError(const std::string& description) {
    auto a = std::make_shared<Alert>();
    a->messageText = description;
    return a;
}

// The alert must already be owned by a shared_ptr, because shared_from_this() supplies the
// button's target. The texts are read here, so they must be set before the call. Only the address
// of parent is kept, so the window has to outlive the sheet.
void Alert::beginSheetModal(Window& parent, std::function<void(ModalResponse)> handler) {
    window_ = std::make_shared<Window>();
    auto content = std::make_shared<View>();
    auto text = std::make_shared<TextField>();
    text->setStringValue(messageText);
    content->addSubview(text);
    if (!informativeText.empty()) {
        auto info = std::make_shared<TextField>();
        info->setStringValue(informativeText);
        content->addSubview(info);
    }
    auto ok = std::make_shared<Button>();
    ok->setTitle("OK");
    ok->setKeyEquivalent("\r");
    ok->setTarget(shared_from_this(), "alertButtonPressed:");
    content->addSubview(ok);
    window_->setContentView(content);
    parent_ = &parent;
    parent.beginSheet(window_, std::move(handler));
}

void Alert::dismiss() {
    if (parent_ && window_) parent_->endSheet(window_.get(), 1000);
    // Clearing the parent makes a second dismiss do nothing.
    parent_ = nullptr;
}

// Workspace

Workspace& Workspace::shared() {
    static auto* w = new Workspace;
    return *w;
}

void Workspace::selectFile(const std::string& file, const std::string& rootedAtPath) {
    // An empty file name records the root path instead; the opener receives the root path in both
    // cases.
    revealed_.push_back(file.empty() ? rootedAtPath : file);
    if (opener) opener(rootedAtPath);
}

} // namespace appkit
