// The console's message boxes and questions, and the change notices its event stream waits on.

#include "shell/console/console_dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/console/console_events.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleDialogs, MessageBoxTextIsCutAfter200CharactersAndCentredBelowThreeLines) {
  struct Case {
    std::string message, shown;
    bool centred;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a'), true},
      {std::string(201, 'a'), std::string(200, 'a') + "...", true},
      {"one\r\ntwo", "one\r\ntwo", true},
      {"one\r\ntwo\r\nthree", "one\r\ntwo\r\nthree", false},
      {"one\ntwo\nthree", "one\ntwo\nthree", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageBoxText(c.message), c.shown);
    EXPECT_EQ(MessageBoxCentred(MessageBoxText(c.message)), c.centred) << c.message;
  }
}

TEST(ConsoleDialogs, MessagesShareOneBoxAndQuestionsWaitForTheOperatorOrTakeTheirDefault) {
  std::atomic<bool> pages{false};
  std::atomic<int> changes{0};
  TConsoleDialogs dialogs(
      200ms, [&] { return pages.load(); }, [&] { ++changes; });

  // No page open: nobody can answer, the default comes at once.
  EXPECT_FALSE(dialogs.AskYesNo("Rebuild?", "Question"));
  EXPECT_EQ(dialogs.Ask("Go on?", QuestionButtons::kOkCancel), QuestionAnswer::kCancel);
  EXPECT_TRUE(dialogs.List().empty());

  // The shared box shows its messages in order; OK closes one.
  dialogs.ShowMessageBox("first", "A");
  dialogs.ShowMessageBox("second", "B");
  std::vector<TConsoleDialogs::Dialog> list = dialogs.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "first");
  EXPECT_FALSE(dialogs.Answer(list[0].id, QuestionAnswer::kYes));
  EXPECT_TRUE(dialogs.Answer(list[0].id, QuestionAnswer::kOk));
  ASSERT_EQ(dialogs.List().size(), 1u);
  EXPECT_EQ(dialogs.List()[0].text, "second");

  // A page is open: the question waits for its answer, shown before the messages.
  pages = true;
  std::thread operator_thread([&] {
    for (;;) {
      std::vector<TConsoleDialogs::Dialog> l = dialogs.List();
      if (!l.empty() && l[0].kind == TConsoleDialogs::Kind::kYesNo) {
        EXPECT_EQ(l[0].title, "Are You Sure?");
        EXPECT_FALSE(dialogs.Answer(l[0].id, QuestionAnswer::kOk));  // not a button of it
        EXPECT_TRUE(dialogs.Answer(l[0].id, QuestionAnswer::kYes));
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(dialogs.AskYesNo("Shut down?", "Are You Sure?"));
  operator_thread.join();
  // Unanswered within the limit: the default.
  EXPECT_EQ(dialogs.Ask("Still there?", QuestionButtons::kOkCancel), QuestionAnswer::kCancel);
  EXPECT_EQ(dialogs.List().size(), 1u);  // only the message is left
  EXPECT_GT(changes.load(), 0);
}

TEST(ConsoleEvents, StreamsSeeOnlyLaterChangesAndTheOldestGivesWayToNewOnes) {
  TConsoleEvents events;
  events.Notify("journals");
  const uint64_t a = events.Open(false);
  uint64_t seen = events.Sequence();
  std::set<std::string> got;
  std::thread waiter([&] { got = events.Wait(a, seen); });
  events.Notify("clerk");
  events.Notify("clerk");
  waiter.join();
  EXPECT_EQ(got, (std::set<std::string>{"clerk"}));

  EXPECT_FALSE(events.DisplaysWatched());
  const uint64_t b = events.Open(true);
  EXPECT_TRUE(events.DisplaysWatched());
  // Past the bound the oldest stream (a) ends: its Wait returns nothing.
  for (int i = 0; i < TConsoleEvents::kMaxStreams - 1; ++i) events.Open(false);
  EXPECT_EQ(events.Streams(), TConsoleEvents::kMaxStreams);
  EXPECT_TRUE(events.Wait(a, seen).empty());
  events.CloseStream(b);
  EXPECT_FALSE(events.DisplaysWatched());
  events.Shutdown();
  uint64_t s2 = 0;
  EXPECT_TRUE(events.Wait(b, s2).empty());
  EXPECT_EQ(events.Open(false), 0u);
}

// The request and reply displays are filled while a stream that shows them is open: the flag is
// set in the same step as each stream opens, closes or is pushed out, so streams opening while
// others close never leave an open one without its displays.
TEST(ConsoleEvents, DisplaysFlagFollowsTheOpenStreamsInOneStep) {
  TConsoleEvents events;
  std::atomic<bool> visible{true};
  events.SetDisplaysHook([&](bool v) { visible.store(v); });
  EXPECT_FALSE(visible.load());
  const uint64_t plain = events.Open(false);
  EXPECT_FALSE(visible.load());
  const uint64_t shown = events.Open(true);
  EXPECT_TRUE(visible.load());
  events.CloseStream(plain);
  EXPECT_TRUE(visible.load());
  events.CloseStream(shown);
  EXPECT_FALSE(visible.load());
  events.Open(true);  // pushed out by newer streams that show no displays
  for (int i = 0; i < TConsoleEvents::kMaxStreams; ++i) events.Open(false);
  EXPECT_FALSE(visible.load());

  // Pages coming and going at once, while one stays open: it keeps its displays.
  TConsoleEvents busy;
  busy.SetDisplaysHook([&](bool v) { visible.store(v); });
  const uint64_t stays = busy.Open(true);
  std::vector<std::thread> pages;
  for (int t = 0; t < 4; ++t) {
    pages.emplace_back([&busy] {
      for (int i = 0; i < 500; ++i) busy.CloseStream(busy.Open(true));
    });
  }
  for (std::thread& p : pages) p.join();
  EXPECT_TRUE(visible.load());
  busy.CloseStream(stays);
  EXPECT_FALSE(visible.load());
  events.Shutdown();
}

TEST(ConsoleEvents, NoticesReachTheSinkOnlyWhileAStreamIsOpen) {
  // The hooks the server's parts notify through, with the console's events as their sink.
  TConsoleHooks hooks;
  auto events = std::make_shared<TConsoleEvents>();
  hooks.sink.store(events);
  events->SetWatchedFlag(&hooks.watched);
  hooks.Changed("status");  // nobody watches: not even counted
  EXPECT_EQ(events->Sequence(), 0u);
  const uint64_t a = events->Open(false);
  const uint64_t b = events->Open(true);
  uint64_t seen = events->Sequence();
  events->CloseStream(a);
  hooks.Changed("status");  // b still watches
  EXPECT_EQ(events->Wait(b, seen), (std::set<std::string>{"status"}));
  // Repeats of a per-request topic before the stream takes its changes are recorded once; after
  // it took them, the next one is recorded again.
  for (int i = 0; i < 3; ++i) hooks.Changed("status");
  hooks.Changed("clerk");
  const uint64_t before = seen;
  EXPECT_EQ(events->Wait(b, seen), (std::set<std::string>{"status", "clerk"}));
  EXPECT_EQ(seen, before + 2);
  hooks.Changed("status");
  EXPECT_EQ(events->Wait(b, seen), (std::set<std::string>{"status"}));
  events->CloseStream(b);
  EXPECT_FALSE(hooks.watched.load());
  hooks.Changed("clients");
  EXPECT_EQ(events->Sequence(), seen);
  events->Open(false);
  EXPECT_TRUE(hooks.watched.load());
  events->Shutdown();
  EXPECT_FALSE(hooks.watched.load());
}

}  // namespace
}  // namespace kelvane
