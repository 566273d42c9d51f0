// Keyboard focus with real X input (XTest) on a real X server: the editor takes the focus only while text
// is typed (save dialog, instance name) and gives it back afterwards to the window that had it, or to the
// host's top-level window when none had it, so that the host's shortcuts keep working.
#include <gtest/gtest.h>

#include "tests/editor/EditorTestUtil.h"
#include "tests/editor/UITestAccess.h"

#include "plugin/Nembrix.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace nx {
namespace {

using A = NembrixUITestAccess;
using host::X11ParentWindow;
using test::waitUntil;

class KeyboardFocus : public ::testing::Test {
protected:
    void SetUp() override {
        test::useTestSurroundings();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        test::prepareXServer();
        parent = std::make_unique<X11ParentWindow>(960, 622);
        ASSERT_TRUE(parent->ok());
        int ev, err, major, minor;
        if (!XTestQueryExtension(parent->display(), &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest";
        plug = std::make_unique<Nembrix>();
        plug->SetEditorSize(960, 622);
        plug->OpenWindow(reinterpret_cast<void*>(parent->id()));
        ASSERT_TRUE(waitUntil([&] { return test::drawnPixels(*parent, {0, 0, 960, 622}) > 10000; }));
        editor = test::editorChild(*parent);
        ASSERT_NE(editor, 0u);
    }
    void TearDown() override {
        if (plug) plug->CloseWindow();
    }
    Display* d() { return parent->display(); }
    unsigned long focus() {
        Window w = None;
        int revert = 0;
        XGetInputFocus(d(), &w, &revert);
        return w;
    }
    void setFocus(unsigned long w) {
        XSetInputFocus(d(), w, RevertToPointerRoot, CurrentTime);
        XSync(d(), False);
    }
    // Real input at window pixels (the container sits at the root's origin, no window manager).
    void click(int x, int y) {
        XTestFakeMotionEvent(d(), -1, x, y, CurrentTime);
        XTestFakeButtonEvent(d(), 1, True, CurrentTime);
        XTestFakeButtonEvent(d(), 1, False, CurrentTime);
        XFlush(d());
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    void tap(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d(), sym);
        XTestFakeKeyEvent(d(), code, True, CurrentTime);
        XTestFakeKeyEvent(d(), code, False, CurrentTime);
        XFlush(d());
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    bool saveDialogOpen() {
        bool open = false;
        A::locked(plug->ui, [&] { open = A::saveDialogOpen(plug->ui); });
        return open;
    }
    bool nameEditing() {
        bool editing = false;
        A::locked(plug->ui, [&] { editing = A::nameEditing(plug->ui); });
        return editing;
    }

    std::unique_ptr<X11ParentWindow> parent;
    std::unique_ptr<Nembrix> plug;
    unsigned long editor = 0;
};

// Save button of the header; the dialog's Save button (dy = (622 - 120) / 2); the instance name field.
constexpr int kSaveX = 583, kSaveY = 12;
constexpr int kDialogSaveX = 588, kDialogSaveY = 251 + 95;
constexpr int kNameX = 480, kNameY = 36;

TEST_F(KeyboardFocus, TypingTakesTheFocusAndEndingItGivesTheFocusBack) {
    enum class Start { SaveDialog, NameField };
    enum class End { Escape, Return, SaveButton, ClickElsewhere, CloseEditor };
    struct Case {
        const char* name;
        Start start;
        End end;
        bool hostHadFocus; // else nobody had it: it goes to the host's top-level window
    } cases[] = {
        {"dialog, Escape", Start::SaveDialog, End::Escape, true},
        {"dialog, Save button", Start::SaveDialog, End::SaveButton, true},
        {"dialog, Escape, no focus before", Start::SaveDialog, End::Escape, false},
        {"dialog, editor closed", Start::SaveDialog, End::CloseEditor, true},
        {"name, Return", Start::NameField, End::Return, true},
        {"name, Escape, no focus before", Start::NameField, End::Escape, false},
        {"name, click on the pad", Start::NameField, End::ClickElsewhere, true},
        {"name, editor closed", Start::NameField, End::CloseEditor, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!plug->ui.isRunning()) {
            // Input reaches the editor once its window shows a frame (the window exists earlier).
            plug->OpenWindow(reinterpret_cast<void*>(parent->id()));
            ASSERT_TRUE(waitUntil([&] { return test::drawnPixels(*parent, {0, 0, 960, 622}) > 10000; }));
            editor = test::editorChild(*parent);
            ASSERT_NE(editor, 0u);
        }
        setFocus(c.hostHadFocus ? parent->id() : None);

        if (c.start == Start::SaveDialog) {
            click(kSaveX, kSaveY);
            ASSERT_TRUE(waitUntil([&] { return saveDialogOpen(); }));
        } else {
            click(kNameX, kNameY);
            ASSERT_TRUE(waitUntil([&] { return nameEditing(); }));
        }
        EXPECT_TRUE(waitUntil([&] { return focus() == editor; })) << "the editor takes the focus to type";

        switch (c.end) {
        case End::Escape:
            tap(XK_Escape);
            break;
        case End::Return:
            tap(XK_Return);
            break;
        case End::SaveButton:
            click(kDialogSaveX, kDialogSaveY);
            break;
        case End::ClickElsewhere:
            click(232, 304);
            break;
        case End::CloseEditor:
            plug->CloseWindow();
            break;
        }
        if (c.end != End::CloseEditor) {
            EXPECT_TRUE(waitUntil([&] { return !saveDialogOpen() && !nameEditing(); }));
        }
        EXPECT_TRUE(waitUntil([&] { return focus() == parent->id(); }))
            << "focus 0x" << std::hex << focus() << ", host 0x" << parent->id();
        // Popups and edits outlive a closed editor: end them for the next case.
        A::locked(plug->ui, [&] {
            A::saveDialogOpen(plug->ui) = false;
            A::nameEditing(plug->ui) = false;
        });
    }
}

TEST_F(KeyboardFocus, TheFocusStaysWhereTheUserMovedItWhileTyping) {
    click(kNameX, kNameY);
    ASSERT_TRUE(waitUntil([&] { return focus() == editor; }));
    // The user clicks into another window of the host (here: a second top-level window).
    X11ParentWindow other(200, 100);
    ASSERT_TRUE(other.ok());
    XMoveWindow(other.display(), other.id(), 1000, 0);
    other.sync();
    setFocus(other.id());
    tap(XK_Escape); // reaches the focused window, not the editor: the name edit goes on
    plug->CloseWindow();
    EXPECT_EQ(focus(), other.id());
}

} // namespace
} // namespace nx
