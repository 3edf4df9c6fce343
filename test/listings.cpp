// Listings whose result is known by construction.
#include "listings.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "label_pass.h"

namespace tagsift::testing {

sparse_text sparse_of(std::initializer_list<piece> pieces) {
  sparse_text out;
  for (const piece& p : pieces) {
    out.data += p.text;
    if (p.hole == 0) continue;
    out.holes.push_back({out.data.size(), out.data.size() + p.hole});
    out.data.append(p.hole, '\0');
  }
  return out;
}

std::string padded(std::string text, std::size_t len) {
  text.resize(len, 'x');
  return text;
}

void put_numbered_label(std::size_t i, char* at) {
  constexpr std::uint64_t labels = 11881376;  // 26^5
  constexpr std::uint64_t spread = 7368787;   // prime to 26^5, so i -> i * spread is one to one
  std::uint64_t v = i * spread % labels;
  for (std::size_t k = 0; k < label_width; ++k, v /= 26) at[k] = static_cast<char>('A' + v % 26);
}

std::string numbered_label(std::size_t i) {
  std::string label(label_width, 'A');
  put_numbered_label(i, label.data());
  return label;
}

internal::label_key key_of_text(const std::string& label) {
  // Three bytes past the label, since a key is read as eight.
  return internal::key_at<true>(reinterpret_cast<const unsigned char*>((label + "xxx").data()));
}

listing named_later(std::size_t count, std::size_t distance) {
  listing out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string label = numbered_label(i);
    const std::string named = i >= distance ? numbered_label(i - distance) : "-";
    out.input += label + " " + named + "\n";
    out.want +=
        (i + distance < count ? "*" + label : std::string(label_width + 1, ' ')) + named + "\n";
  }
  return out;
}

listing now_and_then_named(std::size_t count, std::size_t every, std::size_t back) {
  std::vector<bool> named(count);
  std::vector<std::string> rest(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool names = i % every == every - 1 && i >= back;
    if (names) named[i - back] = true;
    rest[i] = names ? " go " + numbered_label(i - back) + "\n" : " load #7\n";
  }
  listing out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string label = numbered_label(i);
    out.input += label + " " + rest[i];
    out.want += (named[i] ? "*" + label : std::string(label_width + 1, ' ')) + rest[i];
  }
  return out;
}

// Lines of about `bytes` in all: most labels new (distinct capital letters), some a label of an
// earlier line again, some a capital letter and a zero byte (labels equal as zero-terminated
// strings whatever follows the zero); each line names none, one or two labels: of a line near
// before it, of any line before it, its own, one ending at a zero, or one no line has. So labels
// wait across chunk ends, many of them to the file's end. Lines with no room for the star form,
// carriage returns and short lines besides. Keys hold capital letters only, separators and short
// lines none, and the bytes after a zero are small letters: the only windows equal to a label are
// those that start a label or a name, so the result follows from the names alone.
listing mixed_listing(std::size_t bytes, std::uint64_t seed) {
  constexpr std::size_t capital_keys = 11881376;  // 26^5, the keys of numbered labels
  constexpr std::size_t zero_keys = 4;            // "V" to "Y", each followed by a zero
  constexpr std::size_t unnamed_base = 6000000;   // numbered labels from here are never fields
  std::mt19937_64 rng(seed);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto lower = [&pick](std::size_t n) {
    std::string s;
    for (; n > 0; --n) s += static_cast<char>('a' + pick(26));
    return s;
  };
  // A label or name of the key numbered k.
  auto token = [&](std::size_t k) {
    if (k < capital_keys) return numbered_label(k);
    std::string label(1, static_cast<char>('V' + (k - capital_keys)));
    label += '\0';
    return label + lower(3);
  };
  struct line {
    std::string text;
    std::int64_t key = -1;  // of its label; -1: no label
    std::vector<std::size_t> names;
  };
  std::vector<line> lines;
  std::vector<std::size_t> field_keys;  // the keys of the labels so far, in file order
  std::size_t fresh = 0, size = 0;
  while (size < bytes) {
    line l;
    if (pick(16) == 0) {
      l.text = lower(pick(5)) + "\n";  // its line feed within five bytes: no label
    } else {
      std::size_t key;
      const std::size_t kind = pick(20);
      if (kind < 2 && !field_keys.empty()) {
        key = field_keys[pick(field_keys.size())];
      } else if (kind == 2) {
        key = capital_keys + pick(zero_keys);
      } else {
        key = fresh++;
      }
      l.key = static_cast<std::int64_t>(key);
      l.text = token(key);
      if (pick(10) == 0) {
        l.text += "\n";  // no room for the star form
      } else {
        const std::size_t names = pick(3);
        for (std::size_t n = 0; n < names; ++n) {
          std::size_t named;
          const std::size_t how = pick(10);
          if (how < 4 && !field_keys.empty()) {  // near before
            named = field_keys[field_keys.size() - 1 -
                               pick(std::min<std::size_t>(64, field_keys.size()))];
          } else if (how < 7 && !field_keys.empty()) {  // anywhere before
            named = field_keys[pick(field_keys.size())];
          } else if (how == 7) {
            named = key;
          } else if (how == 8) {
            named = capital_keys + pick(zero_keys);
          } else {
            named = unnamed_base + pick(capital_keys - unnamed_base);
          }
          l.names.push_back(named);
          l.text += ' ';
          l.text += token(named);
        }
        if (names == 0) l.text += " -";
        l.text += pick(4) == 0 ? "\r\n" : "\n";
      }
      field_keys.push_back(key);
    }
    size += l.text.size();
    lines.push_back(std::move(l));
  }
  // A label is starred when a later label or name has its key: from the last line back.
  std::vector<bool> starred(lines.size());
  std::vector<bool> seen(capital_keys + zero_keys);
  for (std::size_t i = lines.size(); i-- > 0;) {
    for (const std::size_t k : lines[i].names) seen[k] = true;
    if (lines[i].key >= 0) {
      starred[i] = seen[static_cast<std::size_t>(lines[i].key)];
      seen[static_cast<std::size_t>(lines[i].key)] = true;
    }
  }
  listing out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i].text;
    out.input += text;
    if (lines[i].key < 0) {
      out.want += text;
    } else if (!starred[i]) {
      out.want.append(label_width, ' ').append(text, label_width);
    } else if (text[label_width] == '\n') {
      out.want += text;
      if (out.unfit_stars++ == 0) out.first_unfit_line = i + 1;
    } else {
      out.want.append(1, '*').append(text, 0, label_width).append(text, label_width + 1);
    }
  }
  return out;
}

}  // namespace tagsift::testing
