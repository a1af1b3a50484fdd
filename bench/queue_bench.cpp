// Hand-over throughput between threads: P producers, one consumer (the
// benchmark thread), against a std::mutex + std::condition_variable +
// std::deque queue doing the same work.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/qbuf.h"
#include "libpal/memory/queue.h"

namespace
{

constexpr int kItems = 1 << 17; // per iteration, split over the producers
constexpr u32 kMsgLen = 32;     // message size of the byte-stream cases

template <typename T> class std_queue_t
{
  public:
    void push(T v)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            d_.push_back(std::move(v));
        }
        cv_.notify_one();
    }
    T pop()
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return !d_.empty(); });
        T v = std::move(d_.front());
        d_.pop_front();
        return v;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> d_;
};

// Runs `produce(p, count)` on P threads while `consume()` takes kItems items.
template <typename Produce, typename Consume>
void run_handover(benchmark::State &state, Produce produce, Consume consume)
{
    const int producers = static_cast<int>(state.range(0));
    const int per = kItems / producers;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] { produce(p, per); });
        for (int i = 0; i < per * producers; ++i)
            consume();
        for (auto &t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per) * producers);
}

void BM_Queue(benchmark::State &state)
{
    queue_param_t p{};
    queue_t *q = queue_create(&p);
    static int token;
    run_handover(
        state,
        [q](int, int n) {
            for (int i = 0; i < n; ++i)
                if (queue_push(q, &token) != 0)
                    std::abort(); // unbounded: only out of memory
        },
        [q] { benchmark::DoNotOptimize(queue_pop_wait(q, -1)); });
    queue_close(q);
}

void BM_QueueOwnNodes(benchmark::State &state)
{
    struct item_t {
        void *link;
        int v;
    };
    queue_param_t p{};
    p.not_alloc_node = 1;
    queue_t *q = queue_create(&p);
    std::vector<item_t> items(kItems);
    const int per = kItems / static_cast<int>(state.range(0));
    run_handover(
        state,
        [&](int prod, int n) {
            for (int i = 0; i < n; ++i)
                if (queue_push(q, &items[static_cast<size_t>(prod * per + i)]) != 0)
                    std::abort();
        },
        [q] { benchmark::DoNotOptimize(queue_pop_wait(q, -1)); });
    queue_close(q);
}

void BM_StdQueue(benchmark::State &state)
{
    std_queue_t<void *> q;
    static int token;
    run_handover(
        state,
        [&q](int, int n) {
            for (int i = 0; i < n; ++i)
                q.push(&token);
        },
        [&q] { benchmark::DoNotOptimize(q.pop()); });
}

// qbuf is made for one producer; its writes are safe from several threads
// too (locked lbuf, multi-producer queue), which the 4-producer case uses.
void BM_Qbuf(benchmark::State &state)
{
    qbuf_t *q = qbuf_init(0);
    run_handover(
        state,
        [q](int, int n) {
            char msg[kMsgLen];
            memset(msg, 'm', sizeof(msg));
            for (int i = 0; i < n; ++i)
                if (qbuf_write(q, msg, kMsgLen) != 0)
                    std::abort();
        },
        [q] {
            char buf[kMsgLen];
            benchmark::DoNotOptimize(qbuf_read_wait(q, buf, sizeof(buf), -1));
        });
    qbuf_exit(q);
}

void BM_StdMsgQueue(benchmark::State &state)
{
    std_queue_t<std::string> q;
    run_handover(
        state,
        [&q](int, int n) {
            char msg[kMsgLen];
            memset(msg, 'm', sizeof(msg));
            for (int i = 0; i < n; ++i)
                q.push(std::string(msg, kMsgLen));
        },
        [&q] {
            char buf[kMsgLen];
            const std::string s = q.pop();
            memcpy(buf, s.data(), s.size());
            benchmark::DoNotOptimize(buf);
        });
}

} // namespace

BENCHMARK(BM_Queue)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_QueueOwnNodes)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_StdQueue)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_Qbuf)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_StdMsgQueue)->Arg(1)->Arg(4)->UseRealTime();
