// The event channel: ordering, masks, the request bit, data ownership, the
// 100/90 blocking rule, the refusal of requests and the posts that get
// through a full queue, a waiting poster's give-up, and a stress run with
// three posters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/diag.h"
#include "modem/event.h"

namespace {

struct Post {
    uint32_t code;
    const char* data; // nullptr: no data
};

struct Take {
    uint32_t mask;
    uint32_t timeout;
    uint32_t code;    // expected result
    const char* data; // expected data (NUL included in length), nullptr: not checked
};

struct ChannelCase {
    const char* name;
    std::vector<Post> posts;
    std::vector<Take> takes;
    uint16_t left; // events still queued afterwards
};

void PostAll(const std::vector<Post>& posts) {
    for (const Post& p : posts) {
        uint32_t len = p.data ? static_cast<uint32_t>(std::strlen(p.data) + 1) : 0;
        PostEvent(p.code, p.data, len);
    }
}

class EventChannel : public ::testing::Test {
  protected:
    void SetUp() override { EventChannelResetForTests(); }
    void TearDown() override { EventChannelResetForTests(); }
};

const std::vector<ChannelCase> kCases = {
    {"empty queue, no wait", {}, {{EV_DCERESP, 0, 0, nullptr}}, 0},
    {"empty queue, short wait", {}, {{0x80000004u, 20, 0, nullptr}}, 0},
    {"response taken past a queued request",
     {{EV_RELEASECOM, nullptr}, {EV_DCERESP, "OK"}},
     {{EV_DCERESP, 0, EV_DCERESP, "OK"}, {0x80000004u, 0, EV_RELEASECOM, nullptr}},
     0},
    {"in-call events of other kinds are discarded on the way",
     {{EV_DLECODE, "5"}, {EV_ABORT, nullptr}, {EV_DCERESP, "VCON"}},
     {{EV_DCERESP, 0, EV_DCERESP, "VCON"}, {EV_DLECODE | EV_ABORT, 0, 0, nullptr}},
     0},
    {"mask 0 without wait empties in-call events and keeps requests",
     {{EV_DCERESP, "RING"}, {EV_PLAY, "M1.ZVD"}, {EV_DLECODE, "1"}, {EV_CLOSE, nullptr}},
     {{0, 0, 0, nullptr}, {0x80000004u, 0, EV_PLAY, "M1.ZVD"}, {0x80000004u, 0, EV_CLOSE, nullptr}},
     0},
    {"the request bit takes every request, oldest first",
     {{EV_DELETE, "M2.ZVD"}, {EV_RELEASECOM, nullptr}, {EV_CLOSE, nullptr}},
     {{EV_REQUEST, 0, EV_DELETE, "M2.ZVD"},
      {EV_REQUEST, 0, EV_RELEASECOM, nullptr},
      {EV_REQUEST, 0, EV_CLOSE, nullptr}},
     0},
    {"eligible events come in posting order",
     {{EV_DCERESP, "A"}, {EV_DLECODE, "7"}, {EV_DCERESP, "B"}},
     {{EV_DCERESP | EV_DLECODE, 0, EV_DCERESP, "A"},
      {EV_DCERESP | EV_DLECODE, 0, EV_DLECODE, "7"},
      {EV_DCERESP | EV_DLECODE, 0, EV_DCERESP, "B"}},
     0},
    {"a wait without the request bit leaves every request queued",
     {{EV_PLAY, "M1.ZVD"}, {EV_DELETE, "M1.ZVD"}},
     {{EV_DCERESP | EV_DLECODE | EV_ABORT, 0, 0, nullptr}},
     2},
    {"a request is taken with the response bit asked too",
     {{EV_CLOSE, nullptr}, {EV_DCERESP, "OK"}},
     {{0x80000004u, 0, EV_CLOSE, nullptr}, {0x80000004u, 0, EV_DCERESP, "OK"}},
     0},
};

TEST_F(EventChannel, Table) {
    for (const ChannelCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EventChannelResetForTests();
        PostAll(c.posts);
        for (const Take& t : c.takes) {
            char* data = reinterpret_cast<char*>(0x1);
            uint32_t length = 0xDEAD;
            uint32_t code = WaitEvent(t.mask, &data, &length, t.timeout);
            ASSERT_EQ(code, t.code);
            if (code == 0) {
                // Nothing is stored on a time-out.
                EXPECT_EQ(data, reinterpret_cast<char*>(0x1));
                EXPECT_EQ(length, 0xDEADu);
                continue;
            }
            ASSERT_NE(data, nullptr);
            if (t.data != nullptr) {
                EXPECT_EQ(length, std::strlen(t.data) + 1);
                EXPECT_STREQ(data, t.data);
            } else {
                EXPECT_EQ(length, 0u);
            }
            std::free(data);
        }
        EXPECT_EQ(EventQueueCount(), c.left);
    }
}

TEST_F(EventChannel, NullDataGivesOneByteBlockAndCopiesBytes) {
    PostEvent(EV_ABORT, nullptr, 0);
    char buf[] = "CONNECT";
    PostEvent(EV_DCERESP, buf, sizeof buf);
    std::memset(buf, 'x', sizeof buf - 1); // the queued copy must not change

    char* data = nullptr;
    uint32_t length = 99;
    ASSERT_EQ(WaitEvent(EV_ABORT, &data, &length, 0), EV_ABORT);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 0u);
    std::free(data); // a block to free even without data: ASan checks it is real
    ASSERT_EQ(WaitEvent(EV_DCERESP, &data, &length, 0), EV_DCERESP);
    EXPECT_STREQ(data, "CONNECT");
    std::free(data);
}

TEST_F(EventChannel, WaitTimesOutAndWakesOnPost) {
    char* data = nullptr;
    uint32_t length = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitEvent(EV_DCERESP, &data, &length, 50), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

    std::thread poster([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PostEvent(EV_DLECODE, "#", 1);
    });
    EXPECT_EQ(WaitEvent(EV_DLECODE, &data, &length, SEM_INDEFINITE_WAIT), EV_DLECODE);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(data[0], '#');
    std::free(data);
    poster.join();
}

void Drain(int n) {
    for (int i = 0; i < n; ++i) {
        char* data = nullptr;
        uint32_t length = 0;
        ASSERT_NE(TakeEvent(&data, &length, 1000, true), 0u);
        std::free(data);
    }
}

TEST_F(EventChannel, FullQueueBlocksUntilCountFallsToNinety) {
    for (int i = 0; i < EVENT_QUEUE_HIGH; ++i)
        PostEvent(EV_DCERESP, "x", 2);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        PostEvent(EV_DCERESP, "101", 4);
        done = true;
    });
    // Give the poster time to find the queue full and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    for (int taken = 0; taken < 9; ++taken) {
        Drain(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(done.load()) << "let go after " << taken + 1 << " takes";
    }
    Drain(1); // the count reaches 90
    poster.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(EventQueueCount(), 91);
}

TEST_F(EventChannel, SpaceSignalStaysSetWhenNobodyWaits) {
    for (int i = 0; i < EVENT_QUEUE_HIGH; ++i)
        PostEvent(EV_DCERESP, "x", 2);
    Drain(10); // count 90: the signal is posted with nobody blocked
    for (int i = 0; i < 10; ++i)
        PostEvent(EV_DCERESP, "y", 2);
    ASSERT_EQ(EventQueueCount(), 100);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        PostEvent(EV_DCERESP, "z", 2); // finds 100, but the signal is still set
        done = true;
    });
    poster.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(EventQueueCount(), 101);
}

// Requests of the window and of other programs never wait: from 90 queued
// events on they are refused, with one report for the whole flood; a close
// and an abort get in however full the queue is.
TEST_F(EventChannel, RequestsRefusedWhenNearlyFullCloseAlwaysGetsIn) {
    char tmpl[] = "/tmp/kesto-event-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmpl);
    SetMessageCatalogForTests(KESTO_TEST_MSG);

    for (int i = 0; i < EVENT_REQUEST_LIMIT - 1; ++i)
        ASSERT_TRUE(PostEvent(EV_RELEASECOM, nullptr, 0, PostMode::Refuse));
    EXPECT_TRUE(PostEvent(EV_PLAY, "M1.ZVD", 7, PostMode::Refuse)); // the 90th
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i)
        EXPECT_FALSE(PostEvent(EV_RELEASECOM, nullptr, 0, PostMode::Refuse));
    EXPECT_EQ(EventQueueCount(), EVENT_REQUEST_LIMIT);
    // The modem's events still have room, up to the blocking mark.
    for (int i = EVENT_REQUEST_LIMIT; i < EVENT_QUEUE_HIGH; ++i)
        ASSERT_TRUE(PostEvent(EV_DCERESP, "RING", 5));
    for (uint32_t code : {EV_ABORT, EV_CLOSE, EV_CLOSE})
        EXPECT_TRUE(PostEvent(code, nullptr, 0, PostMode::Always));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a post waited";
    EXPECT_EQ(EventQueueCount(), EVENT_QUEUE_HIGH + 3);
    EXPECT_EQ(PeekEvent(EV_CLOSE, 0), EV_CLOSE);

    std::ifstream in("kesto.log");
    std::stringstream log;
    log << in.rdbuf();
    const std::string text = log.str();
    const std::string report = "KST0016: The event queue is full: request 0x80000100 was refused";
    size_t at = text.find(report);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("KST0016", at + 1), std::string::npos) << "reported more than once:\n"
                                                               << text;
    SetMessageCatalogForTests("");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

// A poster waiting for space in a full queue gives up its event when its
// give-up test turns true and it is woken; without the wake-up it would wait
// until the taker makes room, which a taker waiting for that very poster
// never does.
TEST_F(EventChannel, WaitingPosterGivesUpWhenWoken) {
    static std::atomic<bool> giveUp{false};
    giveUp = false;
    for (int i = 0; i < EVENT_QUEUE_HIGH; ++i)
        PostEvent(EV_DCERESP, "x", 2);
    std::atomic<int> result{-1};
    std::thread poster([&] {
        SetPosterGiveUp([] { return giveUp.load(); });
        result = PostEvent(EV_DLECODE, "5", 1) ? 1 : 0;
        // A give-up test that holds already: no wait at all.
        if (result == 0 && PostEvent(EV_DLECODE, "6", 1)) result = 2;
        SetPosterGiveUp(nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1) << "the poster did not wait";
    giveUp = true;
    WakeWaitingPosters();
    poster.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(EventQueueCount(), EVENT_QUEUE_HIGH);
    // Nobody waits now: the wake-up leaves no signal behind that would let
    // the next poster past a full queue.
    WakeWaitingPosters();
    std::atomic<bool> done{false};
    std::thread another([&] {
        PostEvent(EV_DCERESP, "y", 2);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    Drain(10);
    another.join();
}

TEST_F(EventChannel, DiscardEventsRemovesOneKind) {
    PostAll({{EV_ABORT, nullptr},
             {EV_DCERESP, "VCON"},
             {EV_ABORT, nullptr},
             {EV_PLAY, "M1.ZVD"},
             {EV_ABORT, nullptr}});
    EXPECT_EQ(DiscardEvents(EV_ABORT), 3);
    EXPECT_EQ(EventQueueCount(), 2);
    char* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(WaitEvent(EV_DCERESP | EV_ABORT, &data, &length, 0), EV_DCERESP);
    std::free(data);
    EXPECT_EQ(WaitEvent(0x80000004u, &data, &length, 0), EV_PLAY);
    std::free(data);
    EXPECT_EQ(EventQueueCount(), 0);
    // The tail is right after removing the last event: a new post is found.
    PostAll({{EV_DLECODE, "1"}, {EV_ABORT, nullptr}});
    EXPECT_EQ(DiscardEvents(EV_ABORT), 1);
    PostAll({{EV_DLECODE, "2"}});
    EXPECT_EQ(WaitEvent(EV_DLECODE, &data, &length, 0), EV_DLECODE);
    EXPECT_EQ(data[0], '1');
    std::free(data);
    EXPECT_EQ(WaitEvent(EV_DLECODE, &data, &length, 0), EV_DLECODE);
    EXPECT_EQ(data[0], '2');
    std::free(data);
}

TEST_F(EventChannel, StressThreePostersOneTaker) {
    constexpr int kPosters = 3;
    constexpr int kPerPoster = 100000 / kPosters + 1;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([p] {
            for (int i = 0; i < kPerPoster; ++i) {
                uint32_t payload[2] = {static_cast<uint32_t>(p), static_cast<uint32_t>(i)};
                // Mix requests and in-call events: a request-taking mask gets both.
                PostEvent(i % 3 == 0 ? EV_PLAY : EV_DCERESP, payload, sizeof payload);
            }
        });
    }
    std::vector<int> next(kPosters, 0);
    for (int n = 0; n < kPosters * kPerPoster; ++n) {
        char* data = nullptr;
        uint32_t length = 0;
        uint32_t code = WaitEvent(0x80000004u, &data, &length, 10000);
        ASSERT_NE(code, 0u) << "lost after " << n;
        ASSERT_EQ(length, 8u);
        uint32_t payload[2];
        std::memcpy(payload, data, sizeof payload);
        std::free(data);
        ASSERT_LT(payload[0], static_cast<uint32_t>(kPosters));
        ASSERT_EQ(static_cast<int>(payload[1]), next[payload[0]]) << "poster " << payload[0];
        ++next[payload[0]];
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(EventQueueCount(), 0);
}

} // namespace
