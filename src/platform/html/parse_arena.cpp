#include "platform/html/parse_arena.hpp"

#include "platform/html/gumbo_errors.hpp"
#include "platform/html/parser_fault.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace tovalo::platform::html {

namespace {

// The parse running on a thread: where its stops jump to, and the marks that
// the signal handler and the allocator leave each other. Only that thread
// reads and writes it (the timer signals the thread it was made on), so
// volatile sig_atomic_t is enough between the handler and the code it
// interrupts.
struct RunningParse {
    sigjmp_buf jump{};
    std::uintptr_t id = 0;
    // Inside gumbo_parse_with_options: a jump leaves only C frames behind.
    volatile std::sig_atomic_t in_parser = 0;
    // Inside ParseArena::allocate, which may be inside malloc: no jump from the handler.
    volatile std::sig_atomic_t in_allocator = 0;
    volatile std::sig_atomic_t out_of_time = 0;
    volatile std::sig_atomic_t out_of_memory = 0;
    // gumbo failed one of its assertions: where, from gumbo's own constant text.
    const char* volatile failed_assertion = nullptr;
    const char* volatile failed_file = nullptr;
    volatile unsigned int failed_line = 0;
    // Where gumbo's errors go instead of its own list, when anywhere.
    ParseErrorSink* sink = nullptr;
    bool sink_wants_more = true;
    // The record gumbo is filling, handed to the sink when gumbo asks for the
    // next one or the parse ends; its copy of the open elements lies in
    // `stack`, which every record reuses.
    alignas(8) unsigned char record[gumbo_errors::kRecordBytes]{};
    bool record_open = false;
    std::vector<void*> stack;
};

// Initial-exec, so that the handler's read of it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local RunningParse* t_running = nullptr;

std::atomic<std::uintptr_t> g_next_parse_id{1};

// A real-time signal of its own; nothing else in the program uses these.
int parse_time_signal() { return SIGRTMIN + 3; }

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

struct CodeRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool holds(std::uintptr_t at) const { return at >= begin && at < end; }
};

// The dynamic linker's code. gumbo, linked into the program, calls the C
// library through the program's lazily bound entries, so the first call of
// each may run the dynamic linker inside a parse, with this thread's mark on
// the linker's scopes set while it binds: a jump from there would leave the
// mark set, and the next dlclose would wait for it forever. Found before the
// handler is installed, and only read after.
CodeRange g_dynamic_linker;

CodeRange dynamic_linker_code() {
    struct Search {
        std::uintptr_t base;
        CodeRange code;
    } search{getauxval(AT_BASE), {}};
    if (search.base == 0) return {};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& found = *static_cast<Search*>(data);
            if (info->dlpi_addr != found.base) return 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
                const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                found.code.begin = found.code.end == 0 ? begin : std::min(found.code.begin, begin);
                found.code.end = std::max<std::uintptr_t>(found.code.end, begin + segment.p_memsz);
            }
            return 1;
        },
        &search);
    return search.code;
}

// The address of the instruction a signal interrupted.
std::uintptr_t interrupted_at(const void* context) {
    const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(machine.pc);
#else
#error "the interrupted instruction's address is read on x86-64 and AArch64 only"
#endif
}

// Runs on the parsing thread when its timer expires. The timer carries its
// parse's id: a signal of a parse that already ended finds another id, or
// none, and does nothing. A signal that comes in the allocator or in the
// dynamic linker leaves its mark and no more: the allocator jumps on its way
// out, and the timer comes again.
void on_parse_time(int, siginfo_t* info, void* context) {
    RunningParse* parse = t_running;
    if (!parse || !info || info->si_code != SI_TIMER) return;
    if (reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr) != parse->id) return;
    parse->out_of_time = 1;
    if (parse->in_parser && !parse->in_allocator && !(context && g_dynamic_linker.holds(interrupted_at(context)))) {
        siglongjmp(parse->jump, 1);
    }
}

// An assertion gumbo failed during the parse: its state is abandoned whole,
// as when time runs out, since everything it holds is in the arena and it
// keeps nothing between parses. An assertion that fails in the allocator's
// own malloc, or outside gumbo, aborts as usual.
void leave_parser_on_assertion(const char* assertion, const char* file, unsigned int line, const char*) {
    RunningParse* parse = t_running;
    if (!parse || !parse->in_parser || parse->in_allocator) return;
    parse->failed_assertion = assertion;
    parse->failed_file = file;
    parse->failed_line = line;
    fence();
    siglongjmp(parse->jump, 1);
}

bool handler_installed() {
    static const bool installed = [] {
        g_dynamic_linker = dynamic_linker_code();
        struct sigaction action {};
        action.sa_sigaction = on_parse_time;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(parse_time_signal(), &action, nullptr) == 0;
    }();
    return installed;
}

// A timer on this thread's CPU clock that signals this thread once it has
// used `budget` from now, and again after each further millisecond, for a
// signal that came where the handler cannot jump; deleted with the object.
class ThreadCpuTimer {
public:
    ThreadCpuTimer(std::chrono::nanoseconds budget, std::uintptr_t id) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = parse_time_signal();
        event.sigev_value.sival_ptr = reinterpret_cast<void*>(id);
        event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
        if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) return;
        created_ = true;
        budget = std::max(budget, std::chrono::nanoseconds(1));
        itimerspec expiry{};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget);
        expiry.it_value.tv_sec = static_cast<time_t>(seconds.count());
        expiry.it_value.tv_nsec = static_cast<long>((budget - seconds).count());
        expiry.it_interval.tv_nsec = 1'000'000;
        armed_ = timer_settime(timer_, 0, &expiry, nullptr) == 0;
    }
    ~ThreadCpuTimer() {
        if (created_) timer_delete(timer_);
    }
    ThreadCpuTimer(const ThreadCpuTimer&) = delete;
    ThreadCpuTimer& operator=(const ThreadCpuTimer&) = delete;

    bool armed() const { return armed_; }

private:
    timer_t timer_{};
    bool created_ = false;
    bool armed_ = false;
};

void release_in_parse_arena(void*, void*) {}

// Hands the record gumbo has filled to the sink. Runs inside the parse: the
// time handler waits (as in the allocator) until the sink is done.
void deliver_record(RunningParse& parse) {
    if (!parse.record_open) return;
    parse.record_open = false;
    if (gumbo_errors::is_filled(parse.record) && parse.sink_wants_more) {
        parse.sink_wants_more = parse.sink->take(parse.record);
    }
}

} // namespace

ParseArena::~ParseArena() {
    while (blocks_) {
        Block* next = blocks_->next;
        std::free(blocks_);
        blocks_ = next;
    }
    account_->give_back(used_);
}

void* ParseArena::allocate(std::size_t size) {
    if (size > budget().memory) return nullptr;
    size = (std::max<std::size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
    if (size <= left_) return take(size);
    // A large piece gets a block of its own, so the current one stays in use.
    if (size > kBlockBytes / 4) {
        Block* block = new_block(size);
        return block ? reinterpret_cast<std::byte*>(block) + kHeaderBytes : nullptr;
    }
    Block* block = new_block(kBlockBytes - kHeaderBytes);
    if (!block) return nullptr;
    cursor_ = reinterpret_cast<std::byte*>(block) + kHeaderBytes;
    left_ = kBlockBytes - kHeaderBytes;
    return take(size);
}

void* ParseArena::take(std::size_t size) {
    void* piece = cursor_;
    cursor_ += size;
    left_ -= size;
    return piece;
}

ParseArena::Block* ParseArena::new_block(std::size_t usable) {
    const std::size_t bytes = usable + kHeaderBytes;
    if (!account_->take(bytes)) return nullptr;
    auto* block = static_cast<Block*>(std::malloc(bytes));
    if (!block) {
        account_->give_back(bytes);
        return nullptr;
    }
    used_ += bytes;
    block->next = blocks_;
    blocks_ = block;
    return block;
}

void* ParseArena::allocate_for_parser(void* userdata, std::size_t size) {
    auto* arena = static_cast<ParseArena*>(userdata);
    auto* parse = static_cast<RunningParse*>(arena->running_);
    parse->in_allocator = 1;
    fence();
    void* piece = arena->allocate(size);
    fence();
    parse->in_allocator = 0;
    fence();
    if (!piece) parse->out_of_memory = 1;
    // Time that ran out while the handler could not jump is seen here.
    if (!piece || parse->out_of_time) siglongjmp(parse->jump, 1);
    return piece;
}

std::string_view without_byte_order_mark(std::string_view html) {
    if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
    return html;
}

const GumboOutput* parse_in_arena(ParseArena& arena, GumboOptions options, std::string_view html,
                                  ParseErrorSink* errors) {
    html = without_byte_order_mark(html);
    arena.stop_ = ParseStop::Finished;
    if (!handler_installed()) {
        arena.stop_ = ParseStop::NoTimer;
        return nullptr;
    }
    // Every reader of a page reads it as the viewer shows it, which runs
    // scripts: a noscript holds raw text wherever it opens.
    options.scripting = true;
    options.allocator = &ParseArena::allocate_for_parser;
    options.deallocator = release_in_parse_arena;
    options.userdata = &arena;

    RunningParse parse;
    parse.id = g_next_parse_id.fetch_add(1, std::memory_order_relaxed);
    parse.sink = errors;
    // The caller's thread may block the signal; the parse needs it.
    sigset_t time_signal;
    sigemptyset(&time_signal);
    sigaddset(&time_signal, parse_time_signal());
    sigset_t caller_mask;
    pthread_sigmask(SIG_UNBLOCK, &time_signal, &caller_mask);
    RunningParse* const outer = t_running;
    arena.running_ = &parse;
    t_running = &parse;
    const ParserFaultExit outer_exit = exchange_parser_fault_exit(leave_parser_on_assertion);
    fence();

    const GumboOutput* output = nullptr;
    {
        const bool shared = arena.account_ != &arena.own_account_;
        const ThreadCpuTimer timer(shared ? arena.account_->cpu_left() : arena.budget().cpu, parse.id);
        if (!timer.armed()) {
            arena.stop_ = ParseStop::NoTimer;
        } else if (sigsetjmp(parse.jump, 1) == 0) {
            parse.in_parser = 1;
            fence();
            output = gumbo_parse_with_options(&options, html.data(), html.size());
            fence();
            parse.in_parser = 0;
        } else {
            // Jumped out of gumbo: the arena's blocks go with the arena.
            parse.in_parser = 0;
            output = nullptr;
            arena.stop_ = parse.failed_assertion ? ParseStop::ParserFault
                          : parse.out_of_memory   ? ParseStop::Memory
                                                  : ParseStop::Time;
        }
    }
    fence();
    // The last record is whole once the parse has ended.
    if (output && parse.sink) deliver_record(parse);
    exchange_parser_fault_exit(outer_exit);
    t_running = outer;
    arena.running_ = nullptr;
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    if (arena.stop_ == ParseStop::ParserFault) {
        LOG_WARN("app::platform::html", "gumbo failed its assertion `{}` ({}:{}); the page is refused",
                 parse.failed_assertion, parse.failed_file, static_cast<unsigned int>(parse.failed_line));
    }
    return output;
}

std::size_t element_levels_below(const GumboNode& node) {
    std::size_t deepest = 0;
    for_each_gumbo_element_below(node, [&](const GumboNode&, std::size_t levels) {
        deepest = std::max(deepest, levels);
    });
    return deepest;
}

} // namespace tovalo::platform::html

// gumbo's own definitions of the two functions below, by the names the link
// gives them (--wrap, src/CMakeLists.txt).
extern "C" void* __real_gumbo_add_error(void* parser);
extern "C" void __real_gumbo_vector_init(void* parser, std::size_t capacity, GumboVector* vector);

// The link binds gumbo's calls of these two of its own functions to these
// definitions (--wrap), in the program's file, where no library loaded at run
// time can bind them elsewhere. Outside a parse with a sink they are gumbo's
// own. In one, gumbo_add_error gives gumbo the parse's one record to fill,
// after handing the record filled before to the sink, and gumbo_vector_init
// puts that record's copy of the open elements in the parse's reused buffer
// instead of the arena. Neither leaves a C++ object alive across a jump: the
// time handler waits while they run, and a stop that came meanwhile jumps
// from here, where only C frames lie below.
extern "C" void* __wrap_gumbo_add_error(void* parser) noexcept {
    using namespace tovalo::platform::html;
    RunningParse* parse = t_running;
    if (!parse || !parse->sink || !parse->in_parser) return __real_gumbo_add_error(parser);
    parse->in_allocator = 1;
    fence();
    deliver_record(*parse);
    void* record = nullptr;
    if (parse->sink_wants_more) {
        gumbo_errors::clear(parse->record);
        parse->record_open = true;
        record = parse->record;
    }
    fence();
    parse->in_allocator = 0;
    fence();
    if (parse->out_of_time) siglongjmp(parse->jump, 1);
    return record;
}

extern "C" void __wrap_gumbo_vector_init(void* parser, std::size_t capacity, GumboVector* vector) noexcept {
    using namespace tovalo::platform::html;
    RunningParse* parse = t_running;
    if (!parse || !parse->record_open || vector != gumbo_errors::tag_stack_of(parse->record)) {
        return __real_gumbo_vector_init(parser, capacity, vector);
    }
    parse->in_allocator = 1;
    fence();
    if (parse->stack.size() < capacity) parse->stack.resize(std::max(capacity, 2 * parse->stack.size()));
    vector->data = parse->stack.data();
    vector->length = 0;
    vector->capacity = static_cast<unsigned int>(capacity);
    fence();
    parse->in_allocator = 0;
    fence();
    if (parse->out_of_time) siglongjmp(parse->jump, 1);
}
