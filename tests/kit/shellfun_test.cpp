/*
 * Checks the desktop helpers in two groups. Taskbar geometry, list selection and font choice get
 * made-up input and need no application object; tray, affinity and choosers run under KitTest,
 * where no tray or taskbar exists and nobody can answer a dialog. LoadShellFunctions changes state
 * that the tray calls depend on, so the fixture frees it after each test.
 */
#include "kit/shellfun.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "kit/kitframe.h"
#include "kit/kittray.h"
#include "kittest.h"

namespace {

// The answer is the overlap in pixels, and only a positive one moves the window. At the bottom,
// 400 + 480 - 738 gives 142 and y becomes 258; with y 10 and height 800 the overlap of 72 would
// make y negative, so the window stays but 72 is still returned.
TEST(KeepClearOfTaskbar, MovesTheWindowOffTheBarOnEachEdge) {
  const int right = 1024;
  struct CASE {
    KITRECT bar;
    int x, y, width, height;
    int overlap, newX, newY;
  } cases[] = {
      {{0, 0, 1024, 30}, 100, 0, 640, 480, 30, 100, 30},        // top, 30 high
      {{0, 0, 1024, 30}, 100, 50, 640, 480, -20, 100, 50},      // top, clear
      {{0, 738, 1024, 30}, 100, 400, 640, 480, 142, 100, 258},  // bottom
      {{0, 738, 1024, 30}, 100, 100, 640, 700, 62, 100, 38},    // bottom, moved up
      {{0, 738, 1024, 30}, 0, 10, 640, 800, 72, 0, 10},         // would leave the top: stays
      {{984, 0, 40, 768}, 500, 0, 640, 480, 156, 344, 0},       // right
      {{0, 0, 40, 768}, 10, 0, 640, 480, 30, 40, 0},            // left
  };
  for (const CASE& c : cases) {
    int x = c.x, y = c.y;
    EXPECT_EQ(KeepClearOfTaskbarAt(c.bar, right, &x, &y, c.width, c.height), c.overlap);
    EXPECT_EQ(x, c.newX);
    EXPECT_EQ(y, c.newY);
  }
}

// Fills in the texts even when readable is false, so a caller must go by the return value.
struct LIST : KITLISTSOURCE {
  std::vector<std::string> selected;
  bool readable = true;
  bool SelectedTexts(std::vector<std::string>* texts) const override {
    *texts = selected;
    return readable;
  }
};

TEST(ListSelection, TextsFollowEachOtherCutToTheRoomLeft) {
  LIST list;
  list.selected = {"a", "bc"};
  // "a" and "bc" with a NUL each take 2 + 3 bytes, and a final NUL makes 6; a null buffer just
  // asks for that size.
  EXPECT_EQ(GetListSelection(list, nullptr, 0), 6u);
  char buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_EQ(GetListSelection(list, buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), std::string("a\0bc\0\0", 6));
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  // The full size is returned even when the text is cut, so a result above the buffer's size
  // reveals the cut.
  EXPECT_EQ(GetListSelection(list, buffer, 4), 6u);  // "a", then "b" cut, no final NUL
  EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(buffer[4], 'x');
  list.selected.clear();
  EXPECT_EQ(GetListSelection(list, buffer, sizeof buffer), 0u);
  list.selected = {"a"};
  list.readable = false;
  EXPECT_EQ(GetListSelection(list, buffer, sizeof buffer), 0u);
}

TEST(FontChoice, ExactElseSmallerElseScalableElseLarger) {
  const std::vector<KITFONTENTRY> fixed = {{8, false, 400}, {10, false, 400}, {10, false, 700},
                                           {14, false, 400}};
  // In the fixed list nothing has size 12, so the larger of the smaller sizes, 10, is taken. A
  // scalable entry is listed with size 0 and yields the size asked for.
  struct CASE {
    std::vector<KITFONTENTRY> fonts;
    int size, bold;
    int wantSize, wantWeight;
  } cases[] = {
      {fixed, 10, 0, 10, 400},                                 // exact: the first of that size
      {fixed, 12, 0, 10, 400},                                 // largest smaller, the later one
      {fixed, 12, 1, 10, 700},
      {fixed, 6, 0, 8, 400},                                   // only larger ones
      {{{0, true, 400}, {14, false, 400}}, 6, 1, 6, 700},      // scalable at the size
      {{{0, true, 700}}, 9, 1, 9, 700},                        // a bold face asked bold stays bold
      {{{0, true, 700}}, 9, 0, 9, 400},
      {{{12, false, 700}}, 12, 0, 12, 400},                    // bold fixed font made normal
  };
  for (const CASE& c : cases) {
    KITFONT font = ChooseFont("Sans", c.fonts, c.size, c.bold);
    EXPECT_TRUE(font.found);
    EXPECT_EQ(font.size, c.wantSize);
    EXPECT_EQ(font.weight, c.wantWeight);
  }
  // With no fonts at all the face and size asked for come back, but the weight is 400 although
  // bold was asked.
  KITFONT none = ChooseFont("No Such Face", {}, 11, 1);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.face, "No Such Face");
  EXPECT_EQ(none.size, 11);
  EXPECT_EQ(none.weight, 400);
}

class ShellFunctions : public KitTest {
 protected:
  void TearDown() override { FreeShellFunctions(); }
};

TEST_F(ShellFunctions, TrayIsRefusedWithoutTheFunctionsOrATray) {
  HWND window = OSWINDOW::Create(nullptr);
  KITICON icon(1102, 16);
  EXPECT_EQ(AddTrayIcon(window, 0, &icon), 6);  // not loaded
  LoadShellFunctions();
  EXPECT_EQ(AddTrayIcon(window, 0, &icon), 6);  // loaded, but the desktop has no tray
  ModifyTrayIcon(window, &icon);
  DeleteTrayIcon(window);
  EXPECT_EQ(TrayIconTip(), "");
  // Offscreen there is no taskbar either.
  KITRECT bar{1, 2, 3, 4};
  // The rectangle starts out nonzero to show that a failed query clears it.
  EXPECT_EQ(GetTaskbarPosition(&bar), 0);
  EXPECT_EQ(bar, KITRECT{});
  int x = 5, y = 6;
  EXPECT_EQ(KeepClearOfTaskbar(&x, &y, 100, 100), 0);
  EXPECT_EQ(x, 5);
  OSWINDOW::Destroy(window);
}

TEST_F(ShellFunctions, AffinityIsSetOnlyWhenGiven) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  uintptr_t mask = 0;
  for (unsigned i = 0; i < sizeof mask * 8; ++i)
    if (CPU_ISSET(i, &before)) mask |= uintptr_t{1} << i;
  // Keeps the lowest set bit: a mask of 12 (binary 1100) gives 4. It comes from the allowed set
  // because the kernel refuses a mask without any permitted processor.
  const uintptr_t first = mask & (~mask + 1);  // the lowest processor we may use
  LoadShellFunctions(0);
  cpu_set_t now;
  sched_getaffinity(0, sizeof now, &now);
  EXPECT_TRUE(CPU_EQUAL(&before, &now));
  LoadShellFunctions(first);
  sched_getaffinity(0, sizeof now, &now);
  EXPECT_EQ(CPU_COUNT(&now), 1);
  // The affinity belongs to the calling thread, which goes on to run later tests, so it is put
  // back.
  sched_setaffinity(0, sizeof before, &before);
}

TEST_F(ShellFunctions, ChoosersAnswerNothingUnattendedAndFontsComeFromTheDisplay) {
  // The old text must be gone afterwards: with nothing chosen, the buffer is left as an empty
  // string.
  char file[256] = "old";
  char name[64] = "";
  const char* filters[] = {"Wendrake Configuration Files", "*.cfg", "All Files", "*.*", nullptr};
  EXPECT_EQ(AskOpenFileName(nullptr, "Import", "/tmp", filters, file, sizeof file, name, sizeof name), 0);
  EXPECT_STREQ(file, "");
  char path[256] = "old";
  EXPECT_EQ(AskDirectory(nullptr, "Disk Cache Directory", "/tmp", path, sizeof path, name, sizeof name), 0);
  EXPECT_STREQ(path, "");
  KITFONT unknown = FindFont(nullptr, "No Such Face At All", 10, 0);
  EXPECT_FALSE(unknown.found);
  EXPECT_EQ(unknown.size, 10);
  EXPECT_EQ(CreateApplicationType("POP", "KESTRIL.INI", "POP3"), nullptr);
  StartupHook();
}

}  // namespace
