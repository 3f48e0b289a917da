// Masking secrets in 16 MiB of agent output, as the oracle runner masks what an agent printed:
// the secrets a run knows (the server token, an API key, a gateway key), on text shaped like an
// agent's JSON output lines (escaped quotes and line breaks, paths, URLs with percent escapes,
// \u escapes), with a few echoes of the key in its encoded forms. The reference is one plain
// search for the raw key over the same text. Targets: within 5x the reference's time, and extra
// memory (peak resident memory while masking, beyond the text itself) under the text's size.
// Then the cost per MiB of texts built to make the masker read every character (escaped line
// breaks, assignments that look like quoted-printable, hexadecimal dumps, near misses of the
// key) at 4 and 16 MiB: linear when the cost per MiB stays the same at both sizes.
// Build the release preset to get real numbers.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = std::size_t{16} << 20;
const std::string kKey = "sk-ant-api03-Zq7tW2mYp9Lr4Xv8Nc1Bd6Hs3Kf5Gj0Ua2Ie7Ro9Ty4Pw1Ql8Mn3Vb6Cx5Dz0";
const std::string kToken = "9f2c4e6a8b0d1f3e5a7c9b1d3f5e7a9c0b2d4f6e8a1c3b5d7f9e0a2c4b6d8f1e";
const std::string kGatewayKey = "tq_live_7Hk2Pq9Rt4Wx6Zb1Nc3Vd5Mf8Lg0Js";

std::string agent_output(std::size_t bytes = kBytes) {
  std::mt19937 rng(91);
  static const char* words[] = {"the", "failing", "run", "labels", "drift", "after", "step", "3", "model", "of",
                                "src/train/loop.py", "epoch", "loss", "0.4127", "accuracy", "improved", "when",
                                "batch", "size", "was", "halved", "see", "outcome.json", "caf\\u00e9", "\\\"quoted\\\"",
                                "https://example.test/runs?id=42&q=a%20b", "C:\\\\work\\\\data", "tool_use", "->"};
  std::string text;
  text.reserve(bytes + 4096);
  std::size_t line = 0;
  while (text.size() < bytes) {
    text += R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
    for (int w = 0, n = 20 + static_cast<int>(rng() % 40); w < n; ++w) {
      text += words[rng() % std::size(words)];
      text += rng() % 9 == 0 ? "\\n" : " ";
    }
    // Now and then the agent echoes the key: as written, percent-encoded, as entities, in a
    // Basic authorization value.
    switch (++line % 997) {
      case 100: text += kKey; break;
      case 300: text += "sk-ant-api03-Zq7tW2mYp9Lr4Xv8Nc1Bd6Hs3Kf5Gj0Ua2Ie7Ro9Ty4Pw1Ql8Mn3Vb6Cx5Dz0"; break;
      case 500: text += "&#115;&#107;-ant-api03-Zq7tW2mYp9Lr4Xv8Nc1Bd6Hs3Kf5Gj0Ua2Ie7Ro9Ty4Pw1Ql8Mn3Vb6Cx5Dz0"; break;
      case 700: text += "%25252573k-ant-api03-Zq7tW2mYp9Lr4Xv8Nc1Bd6Hs3Kf5Gj0Ua2Ie7Ro9Ty4Pw1Ql8Mn3Vb6Cx5Dz0"; break;
      default: break;
    }
    text += "\"}]}}\n";
  }
  return text;
}

// Text of `bytes` bytes made of `piece(rng)` again and again.
template <class Piece>
std::string repeated(std::size_t bytes, Piece piece) {
  std::mt19937 rng(7);
  std::string text;
  text.reserve(bytes + 4096);
  while (text.size() < bytes) text += piece(rng);
  return text;
}

std::string hex_byte(unsigned b) {
  static const char* digits = "0123456789abcdef";
  return {digits[(b >> 4) & 15], digits[b & 15]};
}

const struct Hostile {
  const char* label;
  std::string (*piece)(std::mt19937&);
} kHostile[] = {
    {"escaped line breaks", [](std::mt19937& rng) { return std::string(rng() % 2 ? "a\\n" : "Zq7t\\r\\n"); }},
    {"assignments", [](std::mt19937& rng) { return "step=" + std::to_string(rng() % 100) + " id=7F loss=0.41 =2B=\n"; }},
    {"hexadecimal dump", [](std::mt19937& rng) {
       std::string line = "00000000 ";
       for (int i = 0; i < 16; ++i) line += (i == 8 ? "  " : " ") + hex_byte(rng());
       return line + "\n";
     }},
    {"near misses of the key", [](std::mt19937& rng) {
       const std::size_t at = rng() % (kKey.size() - 11);
       std::string dump;
       for (std::size_t i = at; i < at + 11; ++i) dump += hex_byte(static_cast<unsigned char>(kKey[i])) + " ";
       return kKey.substr(at, 11) + "\\n" + dump + "=" + hex_byte(static_cast<unsigned char>(kKey[at])) + "\n";
     }},
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const std::vector<std::string> secrets{kToken, kKey, kGatewayKey};
  const tq::redact::Masker masker(secrets, "[REDACTED]");
  const std::string text = agent_output();

  // Time: the best of five of each, on the same text.
  double reference = 1e30, figure = 1e30;
  std::size_t found = 0, masked_size = 0;
  for (int round = 0; round < 5; ++round) {
    const auto a = Clock::now();
    found = 0;
    const std::string_view view(text);
    for (auto at = view.find(kKey); at != std::string_view::npos; at = view.find(kKey, at + 1)) ++found;
    const auto b = Clock::now();
    reference = std::min(reference, ms(b - a));

    std::string copy = text;
    const auto c = Clock::now();
    const std::string out = masker.mask(std::move(copy));
    const auto d = Clock::now();
    figure = std::min(figure, ms(d - c));
    masked_size = out.size();
  }
  if (found == 0 || masked_size >= text.size()) {
    std::fprintf(stderr, "the text holds no raw key, or nothing was masked\n");
    return 1;
  }

  // Memory: in a child that builds the text itself, the peak while building the masker and
  // masking, beyond the peak before it.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    std::string own = agent_output();
    const long before = peak_kib();
    const tq::redact::Masker own_masker(secrets, "[REDACTED]");
    const std::string out = own_masker.mask(std::move(own));
    const long extra = peak_kib() - before;
    (void)!write(pipe_fds[1], &extra, sizeof extra);
    _exit(0);
  }
  long extra_kib = -1;
  (void)!read(pipe_fds[0], &extra_kib, sizeof extra_kib);
  waitpid(child, nullptr, 0);

  const double input_mib = static_cast<double>(text.size()) / (1 << 20);
  std::printf("masking %.1f MiB of agent output (3 secrets, %zu raw echoes of the key)\n", input_mib, found);
  std::printf("  mask:                        %8.2f ms\n", figure);
  std::printf("  reference, one plain search: %8.2f ms\n", reference);
  std::printf("  ratio:                       %8.2f (target within 5)\n", figure / reference);
  std::printf("  extra memory while masking:  %8.2f MiB (input %.1f MiB; target under the input's size)\n",
              static_cast<double>(extra_kib) / 1024, input_mib);

  // Cost per MiB, best of three, at two sizes.
  std::printf("cost per MiB (ms), at 4 and 16 MiB:\n");
  const auto per_mib = [&](const std::string& whole) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
      std::string copy = whole;
      const auto a = Clock::now();
      const std::string out = masker.mask(std::move(copy));
      best = std::min(best, ms(Clock::now() - a));
    }
    return best / (static_cast<double>(whole.size()) / (1 << 20));
  };
  const auto row = [&](const char* label, const std::string& small, const std::string& large) {
    const double a = per_mib(small), b = per_mib(large);
    std::printf("  %-24s %8.2f %8.2f  (x%.2f)\n", label, a, b, b / a);
  };
  row("agent output", agent_output(kBytes / 4), text);
  for (const Hostile& h : kHostile) row(h.label, repeated(kBytes / 4, h.piece), repeated(kBytes, h.piece));
  return 0;
}
