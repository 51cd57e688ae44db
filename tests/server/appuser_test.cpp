// User accounts: the disk store "USERS", the one-time move of [Authorized Users]
// into it, matching by name, the INI sections, and the import of user lists.
#include "server/appuser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfgfixture.h"
#include "server/appsvc.h"
#include "server/cfgwrite.h"

namespace {

using ::testing::ElementsAre;

// Each refused name would blur a line that is later split into parts: '=', ';' and brackets have a
// meaning in the INI, and a comma or wording such as " sent", "went to" or "(ID=" would be
// confused with the log's own text. Blanks are accepted inside a name but not at its ends. The
// longest accepted name has 63 characters; 64 is refused, as are an empty name and a null pointer.
TEST(UserNames, OnlyNamesThatKeepLogLinesAndTheIniUnambiguous) {
  struct CASE {
    std::string name;
    int valid;
  } cases[] = {{"alice", 1},         {"Front Desk", 1},     {"pc-12_b", 1},
               {"", 0},              {"a,b", 0},            {"tab\there", 0},
               {"line\nbreak", 0},   {"key=value", 0},      {"[section]", 0},
               {"semi;colon", 0},    {" leading", 0},       {"trailing ", 0},
               {"data sent", 0},     {"went to", 0},        {"user (ID=3)", 0},
               {"all for one", 0},   {"x accessed", 0},     {"\x01\x02", 0},
               {std::string(64, 'n'), 0}, {std::string(63, 'n'), 1}};
  for (const CASE& c : cases) EXPECT_EQ(IsValidUserName(c.name.c_str()), c.valid) << '"' << c.name << '"';
  EXPECT_EQ(IsValidUserName(nullptr), 0);
}

// Adds a recorder for account changes to the configuration fixture. UserChangeHook is a plain
// global pointer, so the hook and its list are static, and the list is emptied before each test.
// The hook is removed before the base class releases the root, so that nothing is recorded while
// the root goes away.
class UserStore : public CONFIGFIXTURE {
 protected:
  void SetUp() override {
    CONFIGFIXTURE::SetUp();
    UserChangeHook = &Hook;
    hookCalls.clear();
  }
  void TearDown() override {
    UserChangeHook = nullptr;
    CONFIGFIXTURE::TearDown();
  }
  static void Hook(APPUSER* user, int removed) {
    hookCalls.push_back(std::string(user->name) + " " + std::to_string(removed));
  }
  USEROPTIONS& Users() { return root->options.users; }
  std::string StoreDir() const { return dir / "USERS"; }
  // A new account the caller holds one reference of.
  APPUSER* Make(const char* name, const char* address) {
    // The constructor takes the address before the name, the reverse of this helper's order.
    APPUSER* user = new APPUSER(address, name, nullptr, 0, Users().Store());
    user->AddRef();
    return user;
  }
  // Once the helper drops its reference, the store's own keeps the account alive. Tests that need
  // the pointer fetch it again with FindUser.
  void Add(const char* name, const char* address) {
    APPUSER* user = Make(name, address);
    Users().AddUser(user, 0, 1);
    user->Release();
  }
  static inline std::vector<std::string> hookCalls;
};

TEST_F(UserStore, AccountsRoundTripThroughTheDiskStore) {
  ASSERT_EQ(Users().Open(StoreDir().c_str()), 1);
  APPUSER* alice = Make("alice", "10.0.0.5");
  alice->password = PASSWORD("secret");
  // Both the highest and the lowest bit are set, so a mask cut short or changed by sign handling
  // on its way through the store would show.
  alice->accessMask = 0x80000001u;
  alice->dynamicName = 1;
  alice->SetMailbox(-1, "", "", 0, 0);
  TIMEVALUE seen(1700000000u);
  alice->SetLastAccess(&seen);
  alice->servers = new APPSERVERS;
  // The server record is counted by reference, and whoever hangs it on an account takes the
  // reference by hand.
  alice->servers->AddRef();
  CopyText(alice->servers->pop3Server, "pop.example.net", 256);
  alice->servers->leaseEnd = TIMEVALUE(1700003600u);
  ASSERT_EQ(Users().AddUser(alice, 0, 1), 1);
  alice->Release();
  APPUSER* bob = Make("bob", "pc-bob");
  bob->SetMailbox(1, "bob", "mailpass", 1, 1);
  Users().AddUser(bob, 0, 1);
  bob->Release();
  ASSERT_EQ(Users().SaveUsers(0), 1);
  // The store is closed before a second root opens the same directory, so what that root finds
  // must have come from disk.
  Users().Close(0);

  NEXTROOT next;
  USEROPTIONS& again = next.root->options.users;
  ASSERT_EQ(again.Open(StoreDir().c_str()), 1);
  APPUSER* a = again.FindUser("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->address, "10.0.0.5");
  EXPECT_STREQ(a->password.Text(), "secret");
  EXPECT_EQ(a->accessMask, 0x80000001u);
  EXPECT_EQ(a->dynamicName, 1);
  EXPECT_EQ(a->hasMailbox, -1);  // "not set" survives the store
  EXPECT_EQ(a->lastAccess.value, 1700000000u);
  ASSERT_NE(a->servers, nullptr);
  EXPECT_STREQ(a->servers->pop3Server, "pop.example.net");
  EXPECT_EQ(a->servers->leaseEnd.value, 1700003600u);
  APPUSER* b = again.FindUser("bob");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->hasMailbox, 1);
  EXPECT_STREQ(b->mailboxName, "bob");
  EXPECT_STREQ(b->mailboxPassword.Text(), "mailpass");
  EXPECT_EQ(b->restrictMailbox, 1);
  // Bob was saved without a server record, and must come back with a null pointer and not with an
  // empty record.
  EXPECT_EQ(b->servers, nullptr);
  EXPECT_EQ(again.FindUserByAddress("pc-bob"), b);
  // No password is kept in the clear in the store's files.
  for (const auto& entry : std::filesystem::directory_iterator(StoreDir())) {
    std::string bytes = dir.Read("USERS/" + entry.path().filename().string());
    // The files are searched as raw bytes. Together with the passwords read back above, this shows
    // that they are stored in a form that can be reversed but is not the plain text.
    EXPECT_EQ(bytes.find("secret"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("mailpass"), std::string::npos) << entry.path();
    if (entry.path().extension() == ".USR") {
      EXPECT_EQ(dir.Mode("USERS/" + entry.path().filename().string()), 0600u);
    }
  }
}

// Adding an account under a name in use swaps the old one out. The hook sees this as "alice 1" for
// the old account followed by "alice 0" for the new. The first "alice 0" in its list is from the
// plain Add, whose last argument 1 keeps the definitions from being told; the second AddUser
// passes 0, so http records its two calls.
TEST_F(UserStore, SameNameReplacesTheAccountAndTheServicesHearOfTheNewOne) {
  RECORDINGDEFINITION* http = AddDefinition("HTTP");
  Add("alice", "10.0.0.5");
  APPUSER* first = Users().FindUser("alice");
  // This extra reference keeps the old account readable after it is replaced, so that its count
  // can be compared.
  first->AddRef();
  int32_t before = first->RefCount();
  APPUSER* second = Make("alice", "10.0.0.6");
  ASSERT_EQ(Users().AddUser(second, 0, 0), 1);
  EXPECT_EQ(Users().FindUser("alice"), second);
  // The old address must go along with the old account, or a lookup would still lead to it.
  EXPECT_EQ(Users().FindUserByAddress("10.0.0.5"), nullptr);
  EXPECT_EQ(first->RefCount(), before - 1);  // the store let go of the old account
  EXPECT_THAT(http->calls, ElementsAre("user (none) 0", "user alice 0"));
  EXPECT_THAT(hookCalls, ElementsAre("alice 0", "alice 1", "alice 0"));
  first->Release();

  http->calls.clear();
  // The reference from Make is still held, so second stays valid after the store has dropped it
  // and can be released at the end.
  Users().RemoveUser(second);
  EXPECT_EQ(Users().FindUser("alice"), nullptr);
  EXPECT_THAT(http->calls, ElementsAre("user (none) 1", "user alice 1"));
  second->Release();
}

// A "?" stands for an address that is not known, and several accounts may carry it. Looking it up
// must therefore find nobody, even though alice has exactly that text.
TEST_F(UserStore, FindsByExactNameAndAddressButNeverByQuestionMark) {
  Add("alice", "?");
  Add("Bob", "10.0.0.7");
  EXPECT_EQ(Users().FindUserByAddress("?"), nullptr);
  EXPECT_EQ(Users().FindUser("bob"), nullptr);  // names are case-sensitive
  ASSERT_NE(Users().FindUser("Bob"), nullptr);
  EXPECT_EQ(Users().FindUserByAddress("10.0.0.7"), Users().FindUser("Bob"));
  EXPECT_EQ(Users().FindUser(nullptr), nullptr);
}

TEST_F(UserStore, NewUserCopiesTheFirstAccountAsTemplate) {
  // With no account in the store there is no template, and the new user starts with access to all
  // services. The caller owns a reference and must release it.
  APPUSER* blank = Users().NewUser();
  EXPECT_EQ(blank->isNew, 1);
  EXPECT_EQ(blank->accessMask, APPUSER::kAllServices);
  blank->Release();
  APPUSER* model = Make("model", "10.0.0.1");
  model->accessMask = 0x30000000u;
  model->servers = new APPSERVERS;
  model->servers->AddRef();
  CopyText(model->servers->smtpServer, "smtp", 256);
  Users().AddUser(model, 0, 1);
  model->Release();
  APPUSER* copy = Users().NewUser();
  EXPECT_EQ(copy->accessMask, 0x30000000u);
  ASSERT_NE(copy->servers, nullptr);
  // The copy must have a server record of its own, or editing the new user would alter the
  // template as well. The model pointer is still good here because the store holds a reference.
  EXPECT_NE(copy->servers, model->servers);
  EXPECT_STREQ(copy->servers->smtpServer, "smtp");
  copy->Release();
}

TEST_F(UserStore, LastAccessMarksTheFirstAccessOfTheDay) {
  APPUSER* user = Make("alice", "10.0.0.5");
  // Day 100 after the start of 1970, a date far from today, so the next access counts as the first
  // of its day.
  TIMEVALUE old(86400u * 100);
  user->SetLastAccess(&old);
  EXPECT_EQ(user->firstAccessToday, 0);
  user->SetLastAccess(nullptr);
  // The argument 1 returns the mark and clears it: this call gives 1, and the next one, which
  // merely asks, gives 0.
  EXPECT_EQ(user->FirstAccessToday(1), 1);
  EXPECT_EQ(user->FirstAccessToday(0), 0);
  user->SetLastAccess(nullptr);  // a second access today
  EXPECT_EQ(user->FirstAccessToday(0), 0);
  EXPECT_EQ(user->IsLocalPC(), 0);
  // The answer follows the address alone; the name stays "alice" throughout.
  CopyText(user->address, "127.0.0.1", sizeof(user->address));
  EXPECT_EQ(user->IsLocalPC(), 1);
  user->Release();
}

// Two entries are there to be skipped: "nobody" has no address, and "bad sent" is not a valid user
// name. Alice's section sets the mailbox to -1, which must not be taken for yes or no.
const char kUsersIni[] =
    "[Server Configuration]\nLocal User Name = Gateway PC\n"
    "[Authorized Users]\nalice = 10.0.0.5\nbob = pc-bob\nnobody =\nbad sent = 10.0.0.9\n"
    "[USER alice]\nAccess Mask = 0x80000000\nHas MailBox = -1\nDynamic Name = YES\n"
    "POP3 Server = pop.example.net\nLast Access Time = Sun, 06 Nov 1994 08:49:37 GMT\n"
    "[USER bob]\nHas MailBox = 1\nMailBox Name = bob\n";

// The order matters: the INI is loaded and its options read, then the store is opened, and last
// ReadUsers moves the accounts into it. The section may leave the INI only when the accounts are
// on disk, since until then it is their sole lasting copy.
TEST_F(UserStore, FirstStartMovesAuthorizedUsersIntoTheStoreOnceTheyAreOnDisk) {
  ASSERT_TRUE(LoadIni(kUsersIni));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  ASSERT_EQ(Users().Open(StoreDir().c_str()), 1);
  ASSERT_EQ(Config().ReadUsers(nullptr), 1);
  APPUSER* alice = Users().FindUser("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->accessMask, 0x80000000u);
  EXPECT_EQ(alice->hasMailbox, -1);
  EXPECT_EQ(alice->dynamicName, 1);
  ASSERT_NE(alice->servers, nullptr);
  EXPECT_STREQ(alice->servers->pop3Server, "pop.example.net");
  // Sun, 06 Nov 1994 08:49:37 GMT is 784111777 seconds after the start of 1970.
  EXPECT_EQ(alice->lastAccess.value, 784111777u);
  EXPECT_NE(Users().FindUser("bob"), nullptr);
  EXPECT_EQ(Users().FindUser("nobody"), nullptr);
  EXPECT_EQ(Users().FindUserByAddress("10.0.0.9"), nullptr);
  APPUSER* local = Users().FindUserByAddress("127.0.0.1");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->name, "Gateway PC");
  EXPECT_EQ(local->automaticallyAdded, 1);
  // On disk: the section is gone, the user sections stay, the local user is made once.
  EXPECT_EQ(DiskValue(kSecAuthorizedUsers, "alice"), "<absent>");
  EXPECT_EQ(DiskValue("USER alice", "Has MailBox"), "-1");
  // The switch is turned off on disk once the local user exists, so that a later start does not
  // add it again.
  EXPECT_EQ(DiskValue(kSecServerStartup, "Add Local User"), "NO");
  Users().Close(0);

  // The next start finds every account in the store alone.
  NEXTROOT next;
  ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
  ASSERT_EQ(next.Config().ReadConfiguration(), 1);
  USEROPTIONS& again = next.root->options.users;
  ASSERT_EQ(again.Open(StoreDir().c_str()), 1);
  ASSERT_EQ(next.Config().ReadUsers(nullptr), 1);
  EXPECT_NE(again.FindUser("alice"), nullptr);
  EXPECT_NE(again.FindUser("bob"), nullptr);
  EXPECT_NE(again.FindUser("Gateway PC"), nullptr);
  // The three are alice, bob and Gateway PC. A fourth row would mean that the local user was made
  // a second time.
  EXPECT_EQ(again.Store()->Rows().Count(), 3);
}

TEST_F(UserStore, WithoutTheStoreOnDiskTheSectionStays) {
  ASSERT_TRUE(LoadIni(kUsersIni));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  ASSERT_EQ(Config().ReadUsers(nullptr), 1);  // the store was never opened
  // The accounts are usable in memory even though nothing can be saved.
  EXPECT_NE(Users().FindUser("alice"), nullptr);
  EXPECT_EQ(DiskValue(kSecAuthorizedUsers, "alice"), "10.0.0.5");
}

TEST_F(UserStore, IniUsersAreMatchedByNameAndNeverTakeOverAnotherAccount) {
  ASSERT_TRUE(LoadIni("[Server Startup]\nAdd Local User = NO\n"
                      "[Authorized Users]\nalice = 10.0.0.5\n[USER alice]\nAccess Mask = 1\n"));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  // Bob already has the address that the INI gives to alice. Matching by address would put her
  // mask of 1 over his 0x40; matching by name leaves him alone and makes a second account.
  APPUSER* bob = Make("bob", "10.0.0.5");
  bob->accessMask = 0x40;
  Users().AddUser(bob, 0, 1);
  bob->Release();
  ASSERT_EQ(Config().ReadUsers(nullptr), 1);
  EXPECT_EQ(Users().FindUser("bob")->accessMask, 0x40u);
  ASSERT_NE(Users().FindUser("alice"), nullptr);
  EXPECT_EQ(Users().FindUser("alice")->accessMask, 1u);
  EXPECT_EQ(Users().Store()->Rows().Count(), 2);
}

TEST_F(UserStore, LocalUserIsAddedOnlyWhenNoAccountHasTheLocalAddress) {
  ASSERT_TRUE(LoadIni("[Server Startup]\nAdd Local User = YES\n"));
  // An account of another name already has the local address. The count must stay at 1, yet the
  // switch is still set to NO, both on disk and in memory.
  Add("console", "127.0.0.1");
  ASSERT_EQ(Config().ReadUsers(nullptr), 1);
  EXPECT_EQ(Users().Store()->Rows().Count(), 1);
  EXPECT_EQ(DiskValue(kSecServerStartup, "Add Local User"), "NO");
  EXPECT_EQ(Config().addLocalUser, 0);
}

TEST_F(UserStore, UserSectionsWrittenToAFileReadBackTheSame) {
  ASSERT_TRUE(LoadIni("[Server Startup]\nAdd Local User = NO\n"));
  APPUSER* alice = Make("alice", "10.0.0.5");
  alice->accessMask = 0x20000000u;
  alice->SetMailbox(1, "alice", "mail secret", 0, 1);
  alice->servers = new APPSERVERS;
  alice->servers->AddRef();
  CopyText(alice->servers->telnetServer, "shell", 256);
  Users().AddUser(alice, 0, 1);
  alice->Release();
  std::string file = dir / "users.ini";
  // Given a path, the writer puts the accounts in that file. ReadUsers takes a path in the same
  // way, while a null pointer makes it start from the program INI.
  ASSERT_EQ(Config().WriteUsers(file.c_str(), 0), 1);
  EXPECT_EQ(dir.Mode("users.ini"), 0600u);
  std::string text = dir.Read("users.ini");
  // The mask is written in hexadecimal with its prefix, the form in which it is read back below.
  EXPECT_NE(text.find("Access Mask = 0x20000000"), std::string::npos);
  EXPECT_EQ(text.find("mail secret"), std::string::npos);
  EXPECT_EQ(text.find("SMTP Server"), std::string::npos);  // empty servers are left out

  NEXTROOT next;
  ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
  ASSERT_EQ(next.Config().ReadUsers(file.c_str()), 1);
  APPUSER* back = next.root->options.users.FindUser("alice");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->accessMask, 0x20000000u);
  EXPECT_STREQ(back->mailboxPassword.Text(), "mail secret");
  EXPECT_EQ(back->internalMailOnly, 1);
  ASSERT_NE(back->servers, nullptr);
  EXPECT_STREQ(back->servers->telnetServer, "shell");
  // A file that cannot be found is reported as 0, unlike an empty list of users.
  EXPECT_EQ(next.Config().ReadUsers((dir / "missing.ini").c_str()), 0);
}

// The list gives five new accounts (alice, lab, bob, dave, Front Desk) and one update (carol).
// Five lines are refused: the one with "." for a name, the name with a comma, the one with a
// control character, the line of 5000 letters and the one with a zero byte. Ghost comes after the
// Ctrl-Z byte, which ends the list, so it counts nowhere.
TEST_F(UserStore, ImportedListsCountAddedAndRefusedLines) {
  ASSERT_TRUE(LoadIni(""));
  Add("carol", "10.0.0.3");
  dir.Write("list.txt",
            "; a comment\n* another\n\n"
            "alice 10.0.0.5\n"                        // name and address
            "lab 10.0.1.*\n"                          // name and address pattern
            "bob secret\n"                            // name and mailbox password
            "dave Dave.Box pass\n"                    // name, mailbox, password: address "?"
            "\"Front Desk\" ? FRONT \"two words\"\n"  // quotes group, all four words
            "carol ? CAROL pw\n"                      // an existing user gets the mailbox
            ". 10.0.0.9\n"                            // no name: nothing to keep
            "bad,name 10.0.0.8\n" +
                std::string("x\x01y 10.0.0.10\n") + std::string(5000, 'z') + " 10.0.0.11\n" +
                std::string("bin\0ary 1.2.3.4\n", 16) + "\x1a" + "ghost 10.0.0.12\n");
  USERIMPORT counts;
  ASSERT_EQ(ImportUserList((dir / "list.txt").c_str(), 1, &counts), 1);
  EXPECT_EQ(counts.added, 5);
  EXPECT_EQ(counts.refused, 5);
  EXPECT_EQ(counts.updated, 1);  // carol: every line read is counted once
  ASSERT_NE(Users().FindUser("lab"), nullptr);
  EXPECT_STREQ(Users().FindUser("lab")->address, "10.0.1.*");
  // Lab's line has an address and nothing else, so its mailbox stays "not set" and does not become
  // "none".
  EXPECT_EQ(Users().FindUser("lab")->hasMailbox, -1);
  APPUSER* alice = Users().FindUser("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->address, "10.0.0.5");
  APPUSER* bob = Users().FindUser("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_STREQ(bob->address, "?");
  EXPECT_STREQ(bob->mailboxName, "bob");
  EXPECT_STREQ(bob->mailboxPassword.Text(), "secret");
  APPUSER* dave = Users().FindUser("dave");
  ASSERT_NE(dave, nullptr);
  EXPECT_STREQ(dave->address, "?");
  // Mailbox names are folded to lower case, "Dave.Box" here and "CAROL" further down, while user
  // names keep their case.
  EXPECT_STREQ(dave->mailboxName, "dave.box");
  APPUSER* desk = Users().FindUser("Front Desk");
  ASSERT_NE(desk, nullptr);
  EXPECT_STREQ(desk->mailboxPassword.Text(), "two words");
  EXPECT_STREQ(Users().FindUser("carol")->mailboxName, "carol");
  EXPECT_EQ(Users().FindUser("ghost"), nullptr);
  // The five added accounts and carol, who was there before.
  EXPECT_EQ(Users().Store()->Rows().Count(), 6);

  EXPECT_EQ(ImportUserList((dir / "none.txt").c_str(), 1, &counts), 0);
  // The counts still held 5 from the import before; a failed import has to reset them.
  EXPECT_EQ(counts.added, 0);
}

TEST_F(UserStore, ImportWithoutAddingKeepsNoNewAccounts) {
  ASSERT_TRUE(LoadIni(""));
  dir.Write("list.txt", "alice 10.0.0.5\n");
  USERIMPORT counts;
  ASSERT_EQ(ImportUserList((dir / "list.txt").c_str(), 0, &counts), 1);
  EXPECT_EQ(counts.added, 0);
  // With adding switched off, a valid line for an unknown name is counted as refused, so the
  // caller can see that it was not kept.
  EXPECT_EQ(counts.refused, 1);
  EXPECT_EQ(Users().FindUser("alice"), nullptr);
}

TEST_F(UserStore, RenamingTheLocalUserTellsTheServicesAndTheIni) {
  ASSERT_TRUE(LoadIni(""));
  RECORDINGDEFINITION* ftp = AddDefinition("FTP");
  // The old name is set directly, without a notice, so that the rename below has a known name to
  // report as the previous one.
  CopyText(Users().localUserName, "Local User", sizeof(Users().localUserName));
  Users().SetLocalUserName("Gateway");
  EXPECT_THAT(ftp->calls, ElementsAre("rename Local User Gateway"));
  EXPECT_STREQ(Users().localUserName, "Gateway");
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Local User Name"), "Gateway");
}

// A process killed while it saves accounts leaves every account readable.
TEST_F(UserStore, KilledWhileSavingEveryAccountReadsBack) {
  // Fills the store with twenty accounts and closes it. Each round then forks a child that saves
  // without pause, kills it at a different moment and opens the store anew.
  ASSERT_EQ(Users().Open(StoreDir().c_str()), 1);
  for (int i = 0; i < 20; ++i) Add(("user" + std::to_string(i)).c_str(), ("10.0.1." + std::to_string(i)).c_str());
  ASSERT_EQ(Users().SaveUsers(0), 1);
  Users().Close(0);
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens the directory through its own object; the parent closed its store before
      // the fork.
      USEROPTIONS users;
      if (users.Open(StoreDir().c_str())) {
        for (int pass = 0; pass < 100000; ++pass) {
          for (APPUSER* user : users.HeldUsers()) {
            user->SetMailbox(1, ("box" + std::to_string(pass)).c_str(), "pw", 0, 0);
            // HeldUsers hands out each account with a reference, which must be given back on every
            // pass.
            user->Release();
          }
          users.SaveUsers(0);
        }
      }
      // Leaves the child at once, without running the parent's exit handlers or the rest of the
      // test program.
      _exit(0);
    }
    // The delays are 50, 80 and 110 milliseconds, so that the kill falls on different points of
    // the saving.
    usleep(useconds_t(50000 + round * 30000));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that it cannot still be writing while the store is
    // opened.
    waitpid(child, &status, 0);
    NEXTROOT next;
    USEROPTIONS& again = next.root->options.users;
    ASSERT_EQ(again.Open(StoreDir().c_str()), 1) << "round " << round;
    EXPECT_EQ(again.Store()->Rows().Count(), 20) << "round " << round;
    for (int i = 0; i < 20; ++i) {
      APPUSER* user = again.FindUser(("user" + std::to_string(i)).c_str());
      ASSERT_NE(user, nullptr) << i;
      // The child changes mailboxes and never addresses, so an address that differs points to a
      // damaged or mixed-up record, whichever pass was cut off.
      EXPECT_EQ(std::string(user->address), "10.0.1." + std::to_string(i));
    }
    again.Close(0);
  }
}

}  // namespace

namespace {

// Accounts travel in an exported configuration and come back at the next start.
TEST_F(UserStore, ExportedAccountsReturnAfterImportAndRestart) {
  ASSERT_TRUE(LoadIni("[Server Startup]\nAdd Local User = NO\n"));
  APPUSER* alice = Make("alice", "10.0.0.5");
  alice->SetMailbox(1, "alice", "mail secret", 0, 0);
  Users().AddUser(alice, 0, 1);
  alice->Release();
  char name[256];
  // The transfer takes a writable buffer with its size because it may add an extension to the
  // name.
  CopyText(name, (dir / "moved.cfg").c_str(), sizeof(name));
  ASSERT_EQ(TransferConfiguration(name, sizeof(name), TRANSFER_EXPORT, 0), 1);
  EXPECT_EQ(dir.Read("moved.cfg").find("mail secret"), std::string::npos);
  ASSERT_EQ(TransferConfiguration(name, sizeof(name), TRANSFER_IMPORT, 0), 1);

  NEXTROOT next;
  ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
  ASSERT_EQ(next.Config().ReadConfiguration(), 1);
  USEROPTIONS& users = next.root->options.users;
  // A different, new store directory is used, so alice can be there only if the imported user file
  // was read.
  ASSERT_EQ(users.Open((dir / "USERS2").c_str()), 1);
  ASSERT_EQ(next.Config().ReadUsers(nullptr), 1);
  APPUSER* back = users.FindUser("alice");
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->address, "10.0.0.5");
  EXPECT_STREQ(back->mailboxPassword.Text(), "mail secret");
  // The entry naming the import file is emptied after use, so that the next start does not apply
  // the same file again.
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "User Profile"), "");
}

}  // namespace
