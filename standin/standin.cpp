// Scheduler of the CPU stand-in for the GPU. See README.md beside this file.
#include "standin/standin.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#if defined(BOOST_USE_UCONTEXT)
// The sanitizer build switches fibers with ucontext, which AddressSanitizer
// understands. Boost.Context keeps that back end's per-thread record in its
// compiled library, which Debian builds for the fcontext back end only, so it
// is defined here: the record of the thread's own context, made on first use.
namespace boost::context::detail {
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record* record = nullptr;
  if (record == nullptr) record = new fiber_activation_record();
  return record;
}
}  // namespace boost::context::detail
#endif

thread_local dim3 threadIdx;
thread_local dim3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace standin {
namespace {

namespace ctx = boost::context;

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr std::size_t kStackSize = 256 * 1024;

// Fiber stacks are reused: a kernel whose threads never block runs a whole
// block on one fiber, and a block that waits at a barrier needs at most one
// stack per thread.
class StackPool {
 public:
  ~StackPool() {
    for (void* base : free_) munmap(base, mapping_size());
  }
  ctx::stack_context allocate() {
    void* base;
    if (free_.empty()) {
      base = mmap(nullptr, mapping_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                  -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      mprotect(base, page(), PROT_NONE);  // guard page: a stack overflow faults at once
    } else {
      base = free_.back();
      free_.pop_back();
    }
    ctx::stack_context sctx;
    sctx.size = kStackSize;
    sctx.sp = static_cast<char*>(base) + mapping_size();
    return sctx;
  }
  void deallocate(ctx::stack_context& sctx) {
    free_.push_back(static_cast<char*>(sctx.sp) - mapping_size());
  }

 private:
  static std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  static std::size_t mapping_size() { return kStackSize + page(); }
  std::vector<void*> free_;
};

struct PoolAllocator {
  StackPool* pool;
  ctx::stack_context allocate() { return pool->allocate(); }
  void deallocate(ctx::stack_context& sctx) { pool->deallocate(sctx); }
};

thread_local StackPool stack_pool;
thread_local std::optional<std::string> last_error;

enum class Wait { None, Barrier, Shuffle };

struct Site {
  const char* file = "";
  int line = 0;
  bool operator==(const Site& o) const { return line == o.line && std::strcmp(file, o.file) == 0; }
};

std::string describe(const Site& s) { return std::string(s.file) + ":" + std::to_string(s.line); }
std::string describe(const dim3& d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

struct ShuffleRequest {
  ShuffleKind kind;
  unsigned mask;
  int arg;
  int width;
  std::size_t size;
  unsigned char value[8];
  unsigned char result[8];
};

struct Thread {
  dim3 idx;
  bool done = false;
  Wait wait = Wait::None;
  Site site;
  ShuffleRequest shuffle;
  ctx::fiber fiber;  // where to resume it while it is blocked
};

// The state of the block being executed.
struct Block {
  const KernelBody* body;
  std::vector<Thread> threads;
  int next_to_start = 0;
  int live = 0;
  int at_barrier = 0;
  std::vector<int> warp_live, warp_arrived;
  std::deque<int> ready;
  int running = -1;               // thread whose code is executing
  ctx::fiber* scheduler = nullptr;  // continuation of the running fiber's scheduler
  std::string error;
};

thread_local Block* current = nullptr;

[[noreturn]] void fail_in_kernel(const std::string& what) { throw std::logic_error(what); }

void enter(Block& b, int t) {
  b.running = t;
  threadIdx = b.threads[t].idx;
}

// Suspends the running thread until the scheduler resumes it.
void block_running_thread() {
  Block& b = *current;
  const int t = b.running;
  ctx::fiber* scheduler = b.scheduler;
  *scheduler = std::move(*scheduler).resume();
  b.scheduler = scheduler;
  enter(b, t);
}

int warp_of(int t) { return t / warpSize; }

int warp_size_of(const Block& b, int warp) {
  const int n = static_cast<int>(b.threads.size());
  return std::min(warpSize, n - warp * warpSize);
}

// Source lane of `lane` for a shuffle, or `lane` itself when CUDA keeps the
// caller's own value.
int shuffle_source(const ShuffleRequest& r, int lane) {
  const int w = r.width;
  const int base = lane & ~(w - 1);
  switch (r.kind) {
    case ShuffleKind::Down:
      return (lane & (w - 1)) + r.arg < w ? lane + r.arg : lane;
    case ShuffleKind::Up:
      return (lane & (w - 1)) >= r.arg ? lane - r.arg : lane;
    case ShuffleKind::Xor: {
      const int src = lane ^ r.arg;
      return src >= base + w ? lane : src;
    }
    case ShuffleKind::Index:
      return base + (r.arg & (w - 1));
  }
  return lane;
}

// Every live lane of the warp has arrived at a shuffle: check that they agree,
// exchange the values and make the waiting lanes ready again.
void complete_shuffle(Block& b, int warp) {
  const int first = warp * warpSize;
  const int lanes = warp_size_of(b, warp);
  const Thread* lead = nullptr;
  for (int l = 0; l < lanes; ++l) {
    const Thread& th = b.threads[first + l];
    if (th.done) continue;
    if (lead == nullptr) {
      lead = &th;
      continue;
    }
    const ShuffleRequest &x = lead->shuffle, &y = th.shuffle;
    const bool same_arg = x.kind == ShuffleKind::Index || x.arg == y.arg;
    if (!(lead->site == th.site) || x.kind != y.kind || x.width != y.width || x.size != y.size ||
        !same_arg) {
      fail_in_kernel("lanes of warp " + std::to_string(warp) + " disagree at a shuffle: " +
                     describe(lead->site) + " and " + describe(th.site));
    }
  }
  for (int l = 0; l < lanes; ++l) {
    Thread& th = b.threads[first + l];
    if (th.done) continue;
    ShuffleRequest& r = th.shuffle;
    if (!((r.mask >> l) & 1u)) fail_in_kernel("shuffle mask omits the calling lane " + std::to_string(l));
    const int src = shuffle_source(r, l);
    if (src >= lanes || b.threads[first + src].done) {
      fail_in_kernel("shuffle at " + describe(th.site) + ": lane " + std::to_string(l) +
                     " reads lane " + std::to_string(src) + ", which has exited or does not exist");
    }
    std::memcpy(r.result, b.threads[first + src].shuffle.value, r.size);
  }
  for (int l = 0; l < lanes; ++l) {
    Thread& th = b.threads[first + l];
    if (th.done || first + l == b.running) continue;
    th.wait = Wait::None;
    b.ready.push_back(first + l);
  }
  b.warp_arrived[warp] = 0;
}

void thread_exited(Block& b, int t) {
  b.threads[t].done = true;
  --b.live;
  const int w = warp_of(t);
  --b.warp_live[w];
  if (b.warp_arrived[w] > 0 && b.warp_arrived[w] == b.warp_live[w]) complete_shuffle(b, w);
}

// A worker fiber starts threads one after another and runs each to its end;
// a thread that blocks keeps the fiber, and the scheduler starts the next
// thread on a new one.
ctx::fiber worker(ctx::fiber&& scheduler) {
  Block& b = *current;
  b.scheduler = &scheduler;
  const int n = static_cast<int>(b.threads.size());
  while (b.error.empty() && b.next_to_start < n) {
    const int t = b.next_to_start++;
    enter(b, t);
    try {
      (*b.body)();
      thread_exited(b, t);  // may complete a shuffle its warp waits at
    } catch (const ctx::detail::forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      b.error = "kernel fault in thread " + describe(b.threads[t].idx) + " of block " +
                describe(blockIdx) + ": " + e.what();
    } catch (...) {
      b.error = "kernel fault in thread " + describe(b.threads[t].idx) + " of block " +
                describe(blockIdx) + ": unknown exception";
    }
  }
  b.running = -1;
  return std::move(*b.scheduler);
}

void release_barrier(Block& b) {
  const Thread* lead = nullptr;
  for (Thread& th : b.threads) {
    if (th.done) continue;
    if (lead != nullptr && !(lead->site == th.site)) {
      throw std::logic_error("deadlock in block " + describe(blockIdx) +
                             ": threads wait at different barriers, " + describe(lead->site) +
                             " and " + describe(th.site));
    }
    lead = &th;
  }
  for (int t = 0; t < static_cast<int>(b.threads.size()); ++t) {
    if (b.threads[t].done) continue;
    b.threads[t].wait = Wait::None;
    b.ready.push_back(t);
  }
  b.at_barrier = 0;
}

std::string describe_stall(const Block& b) {
  std::ostringstream out;
  out << "deadlock in block " << describe(blockIdx) << ": " << b.live << " live threads, "
      << b.at_barrier << " at a barrier";
  for (std::size_t t = 0; t < b.threads.size(); ++t) {
    const Thread& th = b.threads[t];
    if (!th.done && th.wait == Wait::Shuffle) {
      out << "; thread " << describe(th.idx) << " waits at the shuffle " << describe(th.site);
      break;
    }
  }
  return out.str();
}

void run_block(Block& b) {
  const int n = static_cast<int>(b.threads.size());
  while (b.error.empty()) {
    ctx::fiber next;
    int resumed = -1;
    if (!b.ready.empty()) {
      resumed = b.ready.front();
      b.ready.pop_front();
      next = std::move(b.threads[resumed].fiber);
      enter(b, resumed);
    } else if (b.next_to_start < n) {
      next = ctx::fiber(std::allocator_arg, PoolAllocator{&stack_pool}, worker);
    } else if (b.live == 0) {
      return;
    } else if (b.at_barrier == b.live) {
      release_barrier(b);
      continue;
    } else {
      throw std::logic_error(describe_stall(b));
    }
    next = std::move(next).resume();
    if (next) b.threads[b.running].fiber = std::move(next);  // it blocked
  }
}

bool valid_configuration(dim3 grid, dim3 block) {
  const unsigned long long threads =
      static_cast<unsigned long long>(block.x) * block.y * block.z;
  return grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.y <= 65535 && grid.z <= 65535 &&
         block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= 1024 && block.y <= 1024 &&
         block.z <= 64 && threads <= kMaxThreadsPerBlock;
}

}  // namespace

void launch_body(dim3 grid, dim3 block, const KernelBody& body) {
  if (!valid_configuration(grid, block)) {
    last_error = "invalid configuration argument";
    return;
  }
  if (current != nullptr) {
    last_error = "kernel launched from inside a kernel";
    return;
  }
  const unsigned threads = block.x * block.y * block.z;
  const int warps = static_cast<int>((threads + warpSize - 1) / warpSize);
  gridDim = grid;
  blockDim = block;
  Block b;
  b.body = &body;
  current = &b;
  try {
    for (unsigned z = 0; z < grid.z; ++z)
      for (unsigned y = 0; y < grid.y; ++y)
        for (unsigned x = 0; x < grid.x; ++x) {
          blockIdx = dim3(x, y, z);
          b.threads.clear();
          b.threads.resize(threads);
          unsigned t = 0;
          for (unsigned tz = 0; tz < block.z; ++tz)
            for (unsigned ty = 0; ty < block.y; ++ty)
              for (unsigned tx = 0; tx < block.x; ++tx) b.threads[t++].idx = dim3(tx, ty, tz);
          b.next_to_start = 0;
          b.live = static_cast<int>(threads);
          b.at_barrier = 0;
          b.warp_live.assign(warps, 0);
          for (int w = 0; w < warps; ++w) b.warp_live[w] = warp_size_of(b, w);
          b.warp_arrived.assign(warps, 0);
          b.ready.clear();
          run_block(b);
          if (!b.error.empty()) throw std::logic_error(b.error);
        }
  } catch (const std::exception& e) {
    last_error = std::string("kernel failed on the stand-in: ") + e.what();
  }
  b.threads.clear();  // unwinds the fibers of threads left blocked by a failure
  current = nullptr;
}

std::optional<std::string> take_last_error() {
  std::optional<std::string> error;
  error.swap(last_error);
  return error;
}

void syncthreads(const char* file, int line) {
  if (current == nullptr) fail_in_kernel("__syncthreads outside a kernel");
  Block& b = *current;
  Thread& th = b.threads[b.running];
  th.wait = Wait::Barrier;
  th.site = Site{file, line};
  ++b.at_barrier;
  block_running_thread();
}

void shuffle(ShuffleKind kind, unsigned mask, const void* value, void* result, std::size_t size,
             int arg, int width, const char* file, int line) {
  if (current == nullptr) fail_in_kernel("warp shuffle outside a kernel");
  if (width < 1 || width > warpSize || (width & (width - 1)) != 0) {
    fail_in_kernel("shuffle width must be a power of two up to 32");
  }
  Block& b = *current;
  const int t = b.running;
  Thread& th = b.threads[t];
  th.wait = Wait::Shuffle;
  th.site = Site{file, line};
  th.shuffle = ShuffleRequest{kind, mask, arg, width, size, {}, {}};
  std::memcpy(th.shuffle.value, value, size);
  const int w = warp_of(t);
  if (++b.warp_arrived[w] == b.warp_live[w]) {
    complete_shuffle(b, w);
  } else {
    block_running_thread();
  }
  th.wait = Wait::None;
  std::memcpy(result, b.threads[t].shuffle.result, size);
}

}  // namespace standin
