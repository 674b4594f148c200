// A small stand-in for libFuzzer's driver, for builds without it: runs the
// fuzz target over a seed corpus and over deep and unbalanced inputs built
// here, then over random inputs made of shell tokens and corpus mutations
// until its time budget (counted from the start) is spent. The random inputs are reproducible from
// the seed it prints.
//
// Usage: shell_delete_scan_fuzz_driver [--seconds N] [--seed N] [--max-len N] <corpus file or folder>...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Defined by the fuzz target that is linked with this driver; C linkage keeps the name the same on
// both sides. A broken invariant aborts inside the call, so the driver has no use for the returned
// value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Clock = std::chrono::steady_clock;

// One input slower than this counts as a hang. The slowest inputs built here
// take under a second in a Debug build; the margin is for a loaded machine.
constexpr auto kSlowInput = std::chrono::seconds(10);

// Tokens are drawn with equal chance, so an entry listed twice, such as the newline, the space or
// "#", comes up twice as often. The NUL entry needs its explicit length, because a view built from
// the literal alone would stop at the NUL and be empty. The lone "\xFF" and "\xC3" make input that
// is not valid UTF-8.
constexpr std::string_view kTokens[] = {
    "$(", ")", "(", "${", "}", "{", ",", "\"", "'", "`", "\\", "$'", "$\"", "<<", "<<-", "<<<", "<<'E'", "<<E",
    "E", "EOF", "\n", "\n", " ", " ", "\t", "\r", ";", ";;", "&", "&&", "|", "||", "#", "case ", "esac", " in ",
    "a)", "$HOME", "${HOME", "$CODEX_HOME", "~", "~/", "/", "*", "?", "[", "]", "!(", "@(", "+(", ":-", ":+", "#",
    "##", "%", "%%", "//", "printf ", "%s", "rm -rf ", "a", "x", "1", "=", "a=(", "2>", ">&", "{fd}>", "\\x41",
    "\\u00e9", "\\U110000", "\\0", "..", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\xC3", std::string_view("\0", 1),
    "if ", "then ", "do ", "! ", "$1", "$@", "$x", "\\\n",
    "sudo ", "env -S ", "-S", "${X}", "X=/ ", "sh -c ", "eval ", "find . -exec ", "\\;", "{} +", "timeout 5 ",
    "stdbuf -oL ", "nice -n ", "-rf", "--rec", "-- ", "<(", "\\_", "/..",
};

// One instance serves the whole run: the draws share a single generator, so adding, removing or
// reordering a draw changes each random input after it for the same seed.
class Driver {
public:
    explicit Driver(std::uint64_t seed) : random_(seed) {}

    // Returns false only for an input slower than kSlowInput, measured once the target has
    // returned. The input is counted and the slowest time updated before that test, so both
    // include the failing input.
    bool run(const std::string& input) {
        const auto start = Clock::now();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        const auto elapsed = Clock::now() - start;
        ++runs_;
        if (elapsed > slowest_) slowest_ = elapsed;
        if (elapsed > kSlowInput) {
            std::fprintf(stderr, "input of %zu bytes took %lld ms; it starts with: ", input.size(),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
            // The unsigned type keeps bytes from 0x80 up positive, so they fail the range test and
            // print as two hex digits. The backslash is escaped too, so a printed "\x41" can only
            // be the escape's own form and never four input bytes.
            for (const unsigned char c : std::string_view(input).substr(0, 80)) {
                if (c >= 0x20 && c < 0x7F && c != '\\') {
                    std::fputc(c, stderr);
                } else {
                    std::fprintf(stderr, "\\x%02x", c);
                }
            }
            std::fputc('\n', stderr);
            return false;
        }
        return true;
    }

    std::string token_input(std::size_t max_len) {
        std::string input;
        // The inner draw gives 0 to 159, so the outer bound is 1 to 160 and never zero. Drawing
        // twice favours short inputs: an inner 9 leaves 0 to 9 tokens. No tokens at all gives the
        // empty input, which is a case worth running.
        const std::size_t tokens = pick(1 + pick(160));
        for (std::size_t i = 0; i < tokens && input.size() < max_len; ++i) input += kTokens[pick(std::size(kTokens))];
        // The loop tests the size before it appends, so the last token can overshoot the limit.
        // The cut may fall inside a multi-byte character.
        if (input.size() > max_len) input.resize(max_len);
        return input;
    }

    // Takes its input by value, so the corpus entry it starts from stays as it was read for later
    // rounds.
    std::string mutate(std::string input, std::size_t max_len) {
        const std::size_t edits = 1 + pick(8);
        for (std::size_t i = 0; i < edits; ++i) {
            // The position may equal the size, which lets an insertion append. Erasing and
            // overwriting need an existing byte and skip that position, so such an edit changes
            // nothing.
            const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
            switch (pick(4)) {
                case 0: input.insert(at, kTokens[pick(std::size(kTokens))]); break;
                case 1: if (at < input.size()) input.erase(at, 1 + pick(8)); break;
                case 2: if (at < input.size()) input[at] = static_cast<char>(pick(256)); break;
                default: {
                    // Repeating a slice builds deep nesting out of one opening.
                    const std::size_t length = 1 + pick(4);
                    // This leaves the switch and not the loop: a slice that would run past the end
                    // uses up the edit without effect.
                    if (at + length > input.size()) break;
                    const std::string slice = input.substr(at, length);
                    const std::size_t times = 1 + pick(300);
                    std::string repeated;
                    for (std::size_t t = 0; t < times; ++t) repeated += slice;
                    // The copies go in front of the original slice. With "a$(b", position 1,
                    // length 2 and three repeats, the result is "a$($($($(b", four openings in
                    // all. One edit adds at most 4 * 300 = 1200 bytes.
                    input.insert(at, repeated);
                }
            }
        }
        // Cut once after the last edit, so the text may outgrow the limit in between.
        if (input.size() > max_len) input.resize(max_len);
        return input;
    }

    // The distribution includes both ends, hence bound - 1. The bound must be at least 1: zero
    // would wrap to the largest size_t. The standard leaves the distribution's algorithm open, so
    // a seed repeats its draws only with the same standard library.
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    std::size_t runs() const { return runs_; }
    Clock::duration slowest() const { return slowest_; }

private:
    std::mt19937_64 random_;
    std::size_t runs_ = 0;
    // The braces matter: a duration without an initializer would start with an indeterminate
    // value.
    Clock::duration slowest_{};
};

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Nesting at and past every depth limit, and constructs left open.
std::vector<std::string> deep_inputs() {
    std::vector<std::string> inputs;
    for (const std::size_t depth : {32, 33, 256, 257, 258}) {
        inputs.push_back("echo " + repeat("$(", depth) + "x" + repeat(")", depth));
        inputs.push_back("echo " + repeat("$(", depth) + "x");
        inputs.push_back(repeat("\"$(", depth) + "$HOME" + repeat(")\"", depth));
        inputs.push_back(repeat("${a:-", depth) + "~" + repeat("}", depth));
        inputs.push_back(repeat("${a:-", depth) + "~");
        inputs.push_back(repeat("{a,", depth) + "b" + repeat("}", depth));
        inputs.push_back(repeat("{", depth) + repeat("}", depth));
        inputs.push_back(repeat("`", depth));
        inputs.push_back(repeat("(", depth) + repeat(")", depth));
        inputs.push_back(repeat("$(case x in a) ", depth) + repeat(";; esac)", depth));
        inputs.push_back(repeat("'\"", depth));
        inputs.push_back(repeat("\\", depth));
        inputs.push_back(repeat("$'\\", depth));
        inputs.push_back(repeat("cat <<E$(\n", depth));
        // The remainder keeps the product of brace lists small: depths 32 and 256 give none, 33
        // and 257 give one, and 258 gives two lists, which is four words.
        inputs.push_back("rm -rf " + repeat("{a,b}", depth % 16));
        inputs.push_back(repeat("@(", depth) + repeat(")", depth));
    }
    // 63 repeats and the last "a" make 64 branches; the next line makes 65.
    inputs.push_back("{" + repeat("a,", 63) + "a}");
    inputs.push_back("{" + repeat("a,", 64) + "a}");
    // No line holds the delimiter, so the here-document body runs to the end of the text.
    inputs.push_back("cat <<EOF\n" + repeat("line\n", 1000));
    inputs.push_back("printf %s" + repeat(" a", 2000));
    return inputs;
}

// Reads one file, or the regular files directly inside a folder, without descending into
// subfolders. On false the corpus may already hold some files, which is harmless to the caller
// since it exits.
bool read_corpus(const std::filesystem::path& path, std::vector<std::string>& corpus) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path, error)) {
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    } else {
        files.push_back(path);
    }
    if (error) return false;
    for (const auto& file : files) {
        // Binary mode keeps carriage returns and other bytes exactly as stored. An empty file
        // becomes an empty input.
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return true;
}

} // namespace

// Exits with 0 when the budget ends, 1 on a slow input and 2 when a corpus path cannot be read.
// Repeating a run takes the same corpus in the same order and the same length limit, besides the
// seed.
int main(int argc, char** argv) {
    double seconds = 3;
    std::uint64_t seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::size_t max_len = 4096;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option in last place has no value, so it falls through and is tried as a corpus path.
        if ((arg == "--seconds" || arg == "--seed" || arg == "--max-len") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--seconds") seconds = std::strtod(value, nullptr);
            if (arg == "--seed") seed = std::strtoull(value, nullptr, 10);
            if (arg == "--max-len") max_len = std::strtoull(value, nullptr, 10);
        } else if (!read_corpus(argv[i], corpus)) {
            std::fprintf(stderr, "cannot read corpus %s\n", argv[i]);
            return 2;
        }
    }
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    // The corpus and the built inputs run in full even past this deadline; it bounds only the
    // random loop, which may then run zero times.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    Driver driver(seed);
    for (const auto& input : corpus) {
        if (!driver.run(input)) return 1;
    }
    for (const auto& input : deep_inputs()) {
        if (!driver.run(input)) return 1;
    }
    while (Clock::now() < deadline) {
        // The emptiness test comes first so that pick is never asked for an index into an empty
        // corpus. Without a corpus, each random input is made of tokens.
        const bool from_corpus = !corpus.empty() && driver.pick(2) == 0;
        const std::string input = from_corpus ? driver.mutate(corpus[driver.pick(corpus.size())], max_len)
                                              : driver.token_input(max_len);
        if (!driver.run(input)) return 1;
    }
    std::printf("%zu inputs, slowest %lld ms\n", driver.runs(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(driver.slowest()).count()));
    return 0;
}
