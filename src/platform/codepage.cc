#include "platform/codepage.h"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

namespace kelvane {

namespace {

using Table = std::array<unsigned char, 256>;

struct Tables {
  int oem = 0;
  Table to_oem{};
  Table to_ansi{};
};

// Converts each byte alone. A byte with no single-byte equivalent in the target page becomes
// its closest (iconv's transliteration) when that is one byte, else "?". Bytes below 0x80 are
// the same in every page the system supports.
bool BuildTable(const std::string& from, const std::string& to, Table& table) {
  iconv_t cd = iconv_open((to + "//TRANSLIT").c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char out[16];
    char* inp = &in;
    size_t inleft = 1;
    char* outp = out;
    size_t outleft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    size_t produced = sizeof out - outleft;
    if (r != static_cast<size_t>(-1) && inleft == 0 && produced == 1) {
      table[b] = static_cast<unsigned char>(out[0]);
    } else {
      table[b] = b < 0x80 ? static_cast<unsigned char>(b) : '?';
    }
  }
  iconv_close(cd);
  return true;
}

std::shared_ptr<const Tables> Make(int oem) {
  auto t = std::make_shared<Tables>();
  t->oem = oem;
  std::string page = "CP" + std::to_string(oem);
  if (!BuildTable("CP1252", page, t->to_oem) || !BuildTable(page, "CP1252", t->to_ansi)) {
    return nullptr;
  }
  return t;
}

// Read on every conversion from any thread; replaced only by Init at start-up.
std::atomic<const Tables*> g_current{nullptr};

const Tables& Current() {
  const Tables* t = g_current.load(std::memory_order_acquire);
  if (t == nullptr) {
    static const std::shared_ptr<const Tables> fallback = Make(850);
    const Tables* expected = nullptr;
    g_current.compare_exchange_strong(expected, fallback.get());
    t = g_current.load(std::memory_order_acquire);
  }
  return *t;
}

}  // namespace

bool CodePage::Init(int oem) {
  auto t = Make(oem);
  if (!t) return false;
  // Tables are kept for the life of the program: a converter on another thread may still hold
  // the previous one.
  static std::array<std::shared_ptr<const Tables>, 8> keep;
  static int used = 0;
  if (used < static_cast<int>(keep.size()))
    keep[used++] = t;
  else
    return false;
  g_current.store(t.get(), std::memory_order_release);
  return true;
}

int CodePage::Oem() { return Current().oem; }

char CodePage::AnsiToOemChar(char c) {
  return static_cast<char>(Current().to_oem[static_cast<unsigned char>(c)]);
}

char CodePage::OemToAnsiChar(char c) {
  return static_cast<char>(Current().to_ansi[static_cast<unsigned char>(c)]);
}

void CodePage::AnsiToOemInPlace(char* data, size_t size) {
  const Table& t = Current().to_oem;
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(t[static_cast<unsigned char>(data[i])]);
}

void CodePage::OemToAnsiInPlace(char* data, size_t size) {
  const Table& t = Current().to_ansi;
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(t[static_cast<unsigned char>(data[i])]);
}

std::string CodePage::Unstorable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (OemToAnsiChar(AnsiToOemChar(c)) != c && out.find(c) == std::string::npos) out += c;
  }
  return out;
}

std::string CodePage::UnstorableCharacters() {
  std::string all;
  for (int c = 0x20; c < 0x100; ++c) all += static_cast<char>(c);
  return Unstorable(all);
}

std::string CodePage::AnsiToOem(std::string_view text) {
  std::string out(text);
  AnsiToOemInPlace(out.data(), out.size());
  return out;
}

std::string CodePage::OemToAnsi(std::string_view text) {
  std::string out(text);
  OemToAnsiInPlace(out.data(), out.size());
  return out;
}

namespace {

std::string Convert(std::string_view text, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  char* in = const_cast<char*>(text.data());
  size_t inleft = text.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    size_t r = iconv(cd, &in, &inleft, &outp, &outleft);
    out.append(buf, sizeof buf - outleft);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or unconvertible sequence: one "?" for its first byte, then go on.
      out.push_back('?');
      ++in;
      --inleft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string CodePage::Utf8ToAnsi(std::string_view text) {
  std::string out;
  // Convert character by character so that one unconvertible character costs one "?".
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    if (len == 1 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      std::string one = Convert(text.substr(i, len), "CP1252", "UTF-8");
      out += one.size() == 1 ? one : "?";
    }
    i += len;
  }
  return out;
}

std::string CodePage::AnsiToUtf8(std::string_view text) { return Convert(text, "UTF-8", "CP1252"); }

}  // namespace kelvane
