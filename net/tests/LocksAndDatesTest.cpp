// Semaphores and mutexes between threads, and the date texts.
#include "Mutex.h"
#include "Semaphore.h"
#include "dateText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

// Checks blocking and release of the two lock types from a second thread, then the date helpers
// against fixed texts and strftime. The helpers return arrays the caller frees with delete[],
// hence the unique_ptr<char[]> around each result.
TEST(Semaphore, SecondWaitBlocksUntilAnotherThreadPosts) {
    Semaphore semaphore(0, 1);
    EXPECT_EQ(semaphore.wait(), 0);
    // The count began at 1 and the first wait took it, so this fails at once, with the reason in
    // errno; Mutex returns its error code directly.
    EXPECT_EQ(semaphore.tryWait(), -1);
    EXPECT_EQ(errno, EAGAIN);
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        semaphore.wait();
        through = true;
    });
    // The flag can turn true only after the post, so a slow waiter cannot fail the check; the
    // pause gives a wait that does not block time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(through);
    EXPECT_EQ(semaphore.post(), 0);
    waiter.join();
    EXPECT_TRUE(through);
    Semaphore lock;
    EXPECT_EQ(lock.tryWait(), 0);
    EXPECT_EQ(lock.tryWait(), -1);
}

TEST(Mutex, ExcludesOtherThreads) {
    Mutex mutex;
    EXPECT_EQ(mutex.lock(), 0);
    int busy = -1;
    std::thread([&] { busy = mutex.tryLock(); }).join();
    EXPECT_EQ(busy, EBUSY);
    EXPECT_EQ(mutex.unlock(), 0);
    std::thread([&] {
        busy = mutex.tryLock();
        mutex.unlock();
    }).join();
    EXPECT_EQ(busy, 0);
}

TEST(DateText, CompactTextsAndBrokenDownTimes) {
    struct Case {
        char* (*convert)(const char*);
        const char* in;
        const char* out;  // null: no text
    };
    const Case cases[] = {
        {compactDateTimeToText, "22102013153005", "22.10.2013 15:30:05"},
        {compactDateTimeToText, "22102013153005Z", "22.10.2013 15:30:05"},
        {compactDateTimeToText, "2210201315300", nullptr},
        {compactDateTimeToText, "", nullptr},
        {compactDateTimeToText, nullptr, nullptr},
        {compactDateToText, "22102013", "22.10.2013"},
        {compactDateToText, "2210201", nullptr},
    };
    for (const Case& c : cases) {
        std::unique_ptr<char[]> text(c.convert(c.in));
        if (c.out)
            EXPECT_STREQ(text.get(), c.out) << c.in;
        else
            EXPECT_EQ(text, nullptr) << (c.in ? c.in : "null");
    }
    struct tm t = {};
    t.tm_mday = 5;
    // tm counts months from 0 and years from 1900, so 0 and 113 come out as 01 and 2013.
    t.tm_mon = 0;
    t.tm_year = 113;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    std::unique_ptr<char[]> formatted(formatDateTime(&t));
    EXPECT_STREQ(formatted.get(), "05.01.2013 07:08:09");
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char expected[64];
    strftime(expected, sizeof expected, "%d/%m/%Y", &local);
    std::unique_ptr<char[]> current(currentDateTimeText());
    // Only the ten date characters are compared, since the seconds may have moved on; the length
    // covers the rest.
    EXPECT_EQ(std::string(current.get()).substr(0, 10), expected);
    EXPECT_EQ(strlen(current.get()), 19u);
}
