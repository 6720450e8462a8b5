/*
 * Pins down how an object pool hands out, reuses, grows and gives up its objects. A slot is busy
 * as long as a shared pointer to its object exists and can be handed out again once the last copy
 * is gone. Most tests use objects numbered in order of creation, so the ids received show which
 * slots the search visited and the creation count shows when the pool grew. The rest cover
 * threads, objects that outlive the pool, and factories that return nothing or throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/error_text.hpp"
#include "util/allocator.hpp"

namespace {

using kelvaro::util::Allocator;

// Each object remembers its creation index, which is also its slot index.
struct Item {
    int id = -1;
    int payload = 0;
};

// The factory captures this, so the struct must stay where it was constructed for as long as the
// pool may grow. The counter is initialised before the constructor body, where the pool already
// makes its first objects.
struct NumberedPool {
    int made = 0;
    std::unique_ptr<Allocator<Item>> pool;

    NumberedPool(const std::string &name, std::size_t initialCount) {
        pool = std::make_unique<Allocator<Item>>(
            [this] {
                auto item = std::make_unique<Item>();
                item->id = made++;
                return item;
            },
            name, initialCount);
    }
};

// Kelvaro errors are runtime errors; any other exception is a fault here.
std::string errorText(const std::function<void()> &f) {
    return kelvaro::test::errorText<std::runtime_error>(f);
}

TEST(AllocatorOrder, SlotsHandedOutWhileAllAreHeld) {
    struct Case {
        std::size_t initialCount;
        std::vector<int> expectedIds;
        int expectedMade;
    };
    // The pool grows by five when no slot is free, and the search starts at the slot after the
    // last one, with 0 counted as last at the beginning. From an empty pool, five objects are made
    // and handed out as 1, 2, 3, 4, 0; the sixth call makes 5 to 9 and the eleventh makes 10 to
    // 14, hence 15.
    const std::vector<Case> cases = {
        {0, {1, 2, 3, 4, 0, 5, 6, 7, 8, 9, 10}, 15},
        {1, {0, 1, 2, 3, 4, 5, 6}, 11},
        {4, {1, 2, 3, 0, 4, 5, 6, 7, 8, 9}, 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initialCount);
        NumberedPool p("order", c.initialCount);
        EXPECT_EQ(static_cast<int>(c.initialCount), p.made);
        std::vector<std::shared_ptr<Item>> held;
        std::vector<int> ids;
        // Every pointer is kept, so no slot comes free and each call has to move on or grow the
        // pool.
        for (std::size_t i = 0; i < c.expectedIds.size(); ++i) {
            held.push_back(p.pool->next());
            ids.push_back(held.back()->id);
        }
        EXPECT_EQ(c.expectedIds, ids);
        EXPECT_EQ(c.expectedMade, p.made);
    }
}

TEST(AllocatorOrder, SearchStartsAfterTheLastHandedOutSlot) {
    NumberedPool p("release", 0);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 5; ++i) held.push_back(p.pool->next()); // slots 1, 2, 3, 4, 0
    held[2].reset(); // slot 3
    held[0].reset(); // slot 1
    auto first = p.pool->next();
    auto second = p.pool->next();
    // Slot 0 went out last, so the search meets slot 1 before slot 3 although 3 was released
    // first.
    EXPECT_EQ(1, first->id);
    EXPECT_EQ(3, second->id);
    EXPECT_EQ(5, p.made);
}

TEST(AllocatorCapacity, ExhaustionKeepsThePoolAndServesAfterRelease) {
    for (const std::string name : {"FrameSet", "Mesh allocator"}) {
        NumberedPool p(name, 0);
        std::vector<std::shared_ptr<Item>> held;
        for (int i = 0; i < 100; ++i) held.push_back(p.pool->next());
        EXPECT_EQ(100, p.made);
        const std::string expected = "Kelvaro error: Allocator `" + name + "` reached max capacity: 100.";
        EXPECT_EQ(expected, errorText([&] { p.pool->next(); }));
        EXPECT_EQ(expected, errorText([&] { p.pool->next(); }));
        EXPECT_EQ(nullptr, p.pool->tryNext());
        EXPECT_EQ(100, p.made);

        // Slot 99 went out last; a failed call must not move the search start.
        Item *fifty = nullptr;
        Item *three = nullptr;
        for (auto &h : held) {
            // The address is read before the reset. The objects live on in the pool, so the
            // addresses can be compared with those handed out later.
            if (h->id == 50) fifty = h.get(), h.reset();
            else if (h && h->id == 3) three = h.get(), h.reset();
        }
        auto first = p.pool->next();
        auto second = p.pool->tryNext();
        // The search wraps from slot 99 to 0 and meets slot 3 before slot 50, whichever of the two
        // calls is used.
        EXPECT_EQ(three, first.get());
        EXPECT_EQ(fifty, second.get());
        EXPECT_EQ(100, p.made);
    }
}

TEST(AllocatorCapacity, TryNextGrowsLikeNext) {
    NumberedPool p("FrameSet", 0);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(p.pool->tryNext());
        ASSERT_NE(nullptr, held.back());
    }
    EXPECT_EQ(100, p.made);
    EXPECT_EQ(nullptr, p.pool->tryNext());
}

TEST(AllocatorCapacity, LargeInitialCountNeverGrows) {
    NumberedPool p("big", 120);
    EXPECT_EQ(120, p.made);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 120; ++i) held.push_back(p.pool->next());
    // The limit applies to growth and not to the initial count: all 120 objects are served, and
    // the message still names 100.
    EXPECT_EQ("Kelvaro error: Allocator `big` reached max capacity: 100.", errorText([&] { p.pool->next(); }));
    EXPECT_EQ(120, p.made);
}

TEST(AllocatorCapacity, LongNameIsCutToTheMessageBuffer) {
    const std::string name(300, 'n');
    NumberedPool p(name, 100);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 100; ++i) held.push_back(p.pool->next());
    const std::string full = "Allocator `" + name + "` reached max capacity: 100.";
    // The cut applies to the text before the prefix is added. Of its 255 characters 11 are the
    // opening "Allocator `", so 244 of the 300 letters remain and the capacity is lost.
    EXPECT_EQ("Kelvaro error: " + full.substr(0, 255), errorText([&] { p.pool->next(); }));
}

TEST(AllocatorLifetime, ReuseCopiesAndRelease) {
    NumberedPool p("life", 1);
    {
        auto a = p.pool->next();
        a->payload = 42;
    }
    // Not reset on reuse: the previous user's data is still there.
    auto a = p.pool->next();
    EXPECT_EQ(0, a->id);
    EXPECT_EQ(42, a->payload);

    // A copy keeps the object busy after the original pointer is gone.
    auto copy = a;
    a.reset();
    auto b = p.pool->next();
    EXPECT_NE(copy.get(), b.get());
    // The single initial object was busy through the copy, so the call grew the pool from one to
    // six.
    EXPECT_EQ(6, p.made);

    // Released on another thread, the object is found by a later call.
    std::thread([held = std::move(copy)]() mutable { held.reset(); }).join();
    std::vector<std::shared_ptr<Item>> rest;
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) {
        rest.push_back(p.pool->next());
        ids.push_back(rest.back()->id);
    }
    // Slot 1 went out last and is still held by b, so the search runs from 2 to 5 and then wraps
    // to the released slot 0.
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 0}), ids);
    EXPECT_EQ(6, p.made);
}

TEST(AllocatorLifetime, HandOffAcrossThreadsShowsTheLastUsersWrites) {
    // A worker takes each object from a queue, then reads and marks it
    // outside any lock and drops it; the pool hands it out again on this
    // thread. Only the pool's hand-off orders the worker's accesses before
    // the next user's (the thread sanitizer run checks that).
    Allocator<Item> pool("hand-off");
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Item>> queue;
    bool done = false;
    std::atomic<int> unmarked{0};
    std::thread worker([&] {
        for (;;) {
            std::shared_ptr<Item> item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return done || !queue.empty(); });
                // The wait ends with an empty queue only once done is set, so the worker drains
                // what is left before it returns.
                if (queue.empty()) return;
                item = std::move(queue.front());
                queue.pop_front();
                // Both threads wait on the same condition variable; this wakes the producer when
                // it is held up by a full queue.
                changed.notify_all();
            }
            if (item->payload <= 0) ++unmarked;
            item->payload = -item->payload; // the worker's mark
        }
    });
    int reusedWithMark = 0;
    for (int i = 1; i <= 2000; ++i) {
        std::shared_ptr<Item> item = pool.next();
        // A new object has payload 0 and is not counted; a negative value proves that the worker
        // had this object before.
        reusedWithMark += item->payload < 0 ? 1 : 0;
        item->payload = i;
        std::unique_lock<std::mutex> lock(mutex);
        // At most three objects are queued, one is with the worker and one is held here, so five
        // at once are enough and nearly all calls reuse one.
        changed.wait(lock, [&] { return queue.size() < 3; });
        // Moving the pointer gives up this thread's share, so the worker holds the last one and
        // its drop frees the slot.
        queue.push_back(std::move(item));
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    worker.join();
    EXPECT_EQ(unmarked.load(), 0);
    // Every object came back marked, and the pool never needed many.
    EXPECT_GT(reusedWithMark, 1900);
    // Holding ten at once forces ten different objects out of the pool. Each is either unused,
    // with payload 0, or marked; a positive value would be one the worker missed.
    std::vector<std::shared_ptr<Item>> all;
    for (int i = 0; i < 10; ++i) all.push_back(pool.next());
    for (const auto &item : all) EXPECT_LE(item->payload, 0) << item->id;
}

struct Counted {
    static int alive;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(AllocatorLifetime, HeldObjectsOutliveThePool) {
    auto pool = std::make_unique<Allocator<Counted>>("counted");
    auto kept = pool->next();
    // One call on a pool without an initial count makes a whole batch of five.
    EXPECT_EQ(5, Counted::alive);
    pool.reset();
    // Destroying the pool deletes the four idle objects, while the held one stays alive through
    // its shared pointer.
    EXPECT_EQ(1, Counted::alive);
    kept.reset();
    EXPECT_EQ(0, Counted::alive);
}

TEST(AllocatorFactory, EmptyNullAndThrowingFactories) {
    for (std::size_t initial : {0, 3}) {
        EXPECT_EQ("Kelvaro error: x:54",
            errorText([&] { Allocator<Item> pool(Allocator<Item>::Factory(), "empty", initial); }));
    }

    // A slot whose factory call gave nothing is never handed out.
    int calls = 0;
    // Every second call gives nothing, so 100 slots hold only 50 objects. The limit counts slots,
    // which is why the call after the fiftieth object fails.
    Allocator<Item> withHoles(
        [&calls]() -> std::unique_ptr<Item> {
            if (calls++ % 2 == 0) return nullptr;
            return std::make_unique<Item>();
        },
        "holes", 0);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 50; ++i) {
        held.push_back(withHoles.next());
        ASSERT_NE(nullptr, held.back());
    }
    EXPECT_EQ("Kelvaro error: Allocator `holes` reached max capacity: 100.", errorText([&] { withHoles.next(); }));

    // A factory failure leaves the call; objects already made stay usable.
    int made = 0;
    bool failNext = true;
    Allocator<Item> flaky(
        [&]() {
            if (made == 2 && failNext) {
                failNext = false;
                throw std::runtime_error("factory failed");
            }
            auto item = std::make_unique<Item>();
            item->id = made++;
            return item;
        },
        "flaky", 0);
    EXPECT_EQ("factory failed", errorText([&] { flaky.next(); }));
    // The failed call had already made objects 0 and 1 before the third factory call threw. This
    // call serves slot 1 from those, where the search starts, without calling the factory again.
    auto first = flaky.next();
    EXPECT_EQ(1, first->id);
    EXPECT_EQ(2, made);
}

TEST(AllocatorFactory, DefaultFactoryMakesDefaultObjects) {
    Allocator<std::vector<int>> pool("session point cloud");
    auto v = pool.next();
    ASSERT_NE(nullptr, v);
    EXPECT_TRUE(v->empty());
}

} // namespace
