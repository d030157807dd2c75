// A stand-in for libFuzzer's own main, for compilers without -fsanitize=fuzzer: runs the harness over every file
// named (folders: every file inside), then, with -runs=N, over N mutations of those inputs (bytes flipped, cut,
// repeated or spliced from another input), seeded by -seed=S so a failure can be run again. Built with the
// sanitizers, a crash, leak or undefined behaviour stops it with the sanitizer's report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1: {  // a byte of the JSON and HTTP alphabets
        constexpr std::string_view kAlphabet = "{}[]\":,\\-0123456789eE.tfn \r\n%;=";
        input.insert(pick(input.size() + 1), 1, kAlphabet[pick(kAlphabet.size())]);
        break;
      }
      case 2:  // cut
        input.resize(pick(input.size() + 1));
        break;
      case 3: {  // repeat a piece
        const std::size_t at = pick(input.size() + 1);
        const std::size_t len = pick(std::min<std::size_t>(input.size() - at, 64) + 1);
        input.insert(at, input.substr(at, len));
        break;
      }
      case 4: {  // splice a piece of another input
        const std::string& other = corpus[pick(corpus.size())];
        const std::size_t from = pick(other.size() + 1);
        input.insert(pick(input.size() + 1), other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      default:  // drop a piece
        if (!input.empty()) {
          const std::size_t at = pick(input.size());
          input.erase(at, pick(input.size() - at) + 1);
        }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 0;
  std::uint64_t seed = 1;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "ignored: %s\n", argv[i]);
    } else if (std::filesystem::is_directory(argv[i])) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      }
    } else {
      corpus.push_back(read_file(argv[i]));
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& input : corpus) run(input);
  std::mt19937_64 rng(seed);
  for (std::uint64_t i = 0; i < runs; ++i) run(mutate(corpus[i % corpus.size()], corpus, rng));
  std::printf("%zu inputs and %llu mutations passed (seed %llu)\n", corpus.size(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
