// The Message Center: its mark-up read within bounds, the word wrap with colours,
// the texts it chooses, the stored message with its acknowledge button.
#include <gtest/gtest.h>

#include "shell/markup.h"
#include "shell/views.h"
#include "shelltest.h"
#include "viewtest.h"

namespace {

std::string Words(const std::vector<MARKUPTOKEN>& tokens) {
  std::string out;
  for (const MARKUPTOKEN& t : tokens) {
    if (t.kind == MARKUPTOKEN::WORD) out += "[" + t.text + "]";
    if (t.kind == MARKUPTOKEN::LINEBREAK) out += "|";
    if (t.kind == MARKUPTOKEN::COLOUR) out += "{" + std::to_string(t.colour) + "}";
  }
  return out;
}

TEST(Markup, ReadsWordsBreaksAndColoursWithinBounds) {
  struct CASE {
    std::string text, read;
  } cases[] = {
      {"\b255,0,0,Wendrake is loading", "{255}[Wendrake][is][loading]"},
      {"one\ntwo\n", "[one]|[two]"},               // a break at the very end ends the text
      {"a\tb\rc\x7f" "d", "[a][b][c][d]"},
      {"\b0,0,255,blue", "{16711680}[blue]"},
      {"\b999,1000,256,x", "[999,1000,256,x]"},  // a fourth digit: the mark is cut short
      {"\b300,300,300,x", "{16777215}[x]"},
      {"\b12,cut", "[12,cut]"},                     // cut short: the mark shows nothing, the rest is text
      {"\b", ""},
      {"\b1,2,3", "[1,2,3]"},
      {"red\b1,2,3,green", "[red]{197121}[green]"},
  };
  for (const CASE& k : cases) EXPECT_EQ(Words(ParseMarkup(k.text)), k.read) << k.text;
  // Only the first 1024 characters are read.
  const std::vector<MARKUPTOKEN> long_ = ParseMarkup(std::string(5000, 'x'));
  ASSERT_EQ(long_.size(), 1u);
  EXPECT_EQ(long_[0].text.size(), kMarkupLimit);
}

TEST(Markup, WrapsWordsAndKeepsTheColourAcrossLines) {
  auto width = [](const std::string& s) { return int(s.size()) * 10; };
  // Right edge 100 from a margin of 0: "aaaa bbbb" is 90, "cccc" would reach 140.
  const std::vector<MESSAGELINE> lines =
      LayoutMarkup(ParseMarkup("aaaa \b0,0,255,bbbb cccc\nd " + std::string(20, 'w') + " e"), width, 0, 100);
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(lines[0].pieces.size(), 2u);
  EXPECT_EQ(lines[0].pieces[0].text, "aaaa");
  EXPECT_EQ(lines[0].pieces[0].colour, 0u);
  EXPECT_EQ(lines[0].pieces[1].text, " bbbb");
  EXPECT_EQ(lines[0].pieces[1].x, 40);
  EXPECT_EQ(lines[0].pieces[1].colour, KitRgb(0, 0, 255));
  ASSERT_EQ(lines[1].pieces.size(), 1u);
  EXPECT_EQ(lines[1].pieces[0].text, "cccc");  // wrapped, still blue
  EXPECT_EQ(lines[1].pieces[0].colour, KitRgb(0, 0, 255));
  EXPECT_EQ(lines[2].pieces[0].text, "d");
  // A word wider than the pane stands alone on its line.
  EXPECT_EQ(lines[3].pieces[0].text, std::string(20, 'w'));
  EXPECT_EQ(lines[4].pieces[0].text, "e");
}

class MessageCenterTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    form->Frame()->Show(1);
    ASSERT_TRUE(form->SelectView(kViewMessages));
    view = dynamic_cast<MESSAGEPANE*>(form->viewPane);
    ASSERT_NE(view, nullptr);
    view->DataPanel()->Resize(600, 300);
  }
  void LoadIni() {
    config.dir.Write("KESTRIL.INI", "[Server Configuration]\nAuto Restart = No\n");
    ASSERT_EQ(root->configuration.Load((config.dir / "KESTRIL.INI").c_str()), 1);
  }
  MESSAGEPANE* view = nullptr;
};

TEST_F(MessageCenterTest, TheTextFollowsTheProgramsState) {
  EXPECT_EQ(view->Text(), ShellText(514));  // loading
  FAKESURFACE s;
  view->Paint(s, view->TextRect());
  // The colour mark is never drawn: the words show in red.
  bool red = false;
  for (const auto& d : s.drawn) {
    EXPECT_EQ(d.text.find('\b'), std::string::npos);
    if (d.text.find("Wendrake") != std::string::npos) red = d.colour == KitRgb(255, 0, 0);
  }
  EXPECT_TRUE(red);
  form->ready = 1;
  root->lines.usableLines = 2;
  root->lines.activeLines = 1;
  root->manager.activeUsers = 3;
  form->SetViewMessage(nullptr, 0);
  EXPECT_EQ(view->Text(), "Wendrake is ready. \n1 connection is online. \n3 users are active.");
  root->lines.usableLines = 0;
  root->manager.activeUsers = 4;
  root->manager.deferredLogouts = 4;
  form->SetViewMessage(nullptr, 0);
  EXPECT_EQ(view->Text(), "Wendrake is ready. \nNo users are active.");
  root->shutdownInProgress = 1;
  form->SetViewMessage(nullptr, 0);
  EXPECT_EQ(view->Text(), ShellText(515));
}

TEST_F(MessageCenterTest, AStoredMessageWaitsForItsButtonAndGoesWhenAcknowledged) {
  LoadIni();
  root->configuration.WriteMessageCenterText("Backup \b0,128,0,tonight");
  form->ready = 1;
  form->OnAppEvent(EVT_MESSAGE_CENTER, 0);
  EXPECT_EQ(view->Text(), "Backup \b0,128,0,tonight");
  EXPECT_TRUE(view->WaitsForAcknowledgement());
  const KITRECT button = view->ButtonRect();
  ASSERT_GT(button.width, 0);
  const KITRECT text = view->TextRect();
  EXPECT_EQ(button.width, text.width - 5);
  EXPECT_EQ(button.top + button.height, text.top + text.height - 1);
  // The regular refresh keeps the message.
  form->SetViewMessage(nullptr, 0);
  EXPECT_TRUE(view->WaitsForAcknowledgement());
  view->MousePress(KITPANEL::BUTTON_LEFT, button.left + 2, button.top + 2);
  EXPECT_FALSE(view->WaitsForAcknowledgement());
  EXPECT_EQ(view->ButtonRect().width, 0);
  EXPECT_EQ(view->Text().rfind("Wendrake is ready.", 0), 0u);
  char stored[64] = {};
  EXPECT_LE(root->configuration.ReadMessageCenterText(stored, sizeof stored), 0);
  // Selected again, the view does not bring the message back.
  ASSERT_TRUE(form->SelectView(kViewActivity));
  ASSERT_TRUE(form->SelectView(kViewMessages));
  EXPECT_FALSE(dynamic_cast<MESSAGEPANE*>(form->viewPane)->WaitsForAcknowledgement());
}

TEST_F(MessageCenterTest, NewMessageDisplayWithoutAStoredTextShowsNoButton) {
  LoadIni();
  root->configuration.newMessageDisplay = 1;  // no "Message Center Text" key
  form->ready = 1;
  form->SetViewMessage(nullptr, 0);
  EXPECT_FALSE(view->WaitsForAcknowledgement());
  EXPECT_EQ(view->ButtonRect().width, 0);
  EXPECT_EQ(view->Text().rfind("Wendrake is ready.", 0), 0u);
}

TEST_F(MessageCenterTest, IsTheFirstViewAndAPressOutsideTheButtonDoesNotAcknowledge) {
  form->ready = 1;
  form->SetViewMessage("Read me", 1);
  ASSERT_TRUE(view->WaitsForAcknowledgement());
  const KITRECT text = view->TextRect();
  view->MousePress(KITPANEL::BUTTON_LEFT, text.left + 3, text.top + 3);
  EXPECT_TRUE(view->WaitsForAcknowledgement());
}


// The title is bold, the message of normal weight; the acknowledge button's caption
// is in the button's own font ("8,MS Sans Serif").
TEST_F(MessageCenterTest, TheTitleIsBoldAndTheButtonHasItsOwnFont) {
  form->ready = 1;
  form->SetViewMessage("Read me", 1);
  FAKESURFACE s;
  view->Paint(s, view->TextRect());
  EXPECT_EQ(s.FontOf("Message Center").bold, 1);
  const FAKESURFACE::FONT message = s.FontOf("Read me");
  EXPECT_GT(message.pixels, 0) << "drawn as one piece";
  EXPECT_EQ(message.bold, 0);
  const FAKESURFACE::FONT button = s.FontOf("Press to Acknowledge");
  EXPECT_EQ(button.face, "MS Sans Serif");
  EXPECT_EQ(button.pixels, PANEFONT::Pixels(8));
  EXPECT_EQ(button.bold, 0);
}

}  // namespace
