#include "vellowen/engine/filters.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "vellowen/text.h"

namespace vellowen::engine {
namespace {

// Every code point whose simple case folding is another code point, with that folding. Built once;
// a character-set range uses it to take in the foldings of its members.
const std::vector<std::pair<char32_t, char32_t>>& folding_pairs() {
  static const auto pairs = [] {
    std::vector<std::pair<char32_t, char32_t>> out;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c == 0xD800) c = 0xE000;  // surrogates are no characters
      const char32_t f = text::fold(c);
      if (f != c) out.emplace_back(c, f);
    }
    return out;
  }();
  return pairs;
}

std::string quoted(std::string_view source) { return fmt::format("'{}'", source); }

std::u32string normalise_pattern(std::string_view written) {
  auto cps = text::decode(text::trim(written));
  std::replace(cps.begin(), cps.end(), U'\\', U'/');
  return cps;
}

}  // namespace

// ---- GlobMatcher ---------------------------------------------------------------------------------
//
// The pattern becomes a small automaton, one state per token, simulated over all live states at
// once (no backtracking, so no pattern can make matching slow):
//   literal c        consumes c                       -> next
//   any_one (?)      consumes one character but "/"   -> next
//   set [...]        consumes one member              -> next
//   star (*)         consumes characters but "/"      -> itself; or passes to next consuming nothing
//   star_star (**)   consumes any character           -> itself; or passes to next consuming nothing
//   components (**/) passes to the state after component_rest consuming nothing, or consumes a
//                    character but "/" -> component_rest
//   component_rest   consumes a character but "/" -> itself; consumes "/" -> components
// The state after the last token accepts.

GlobMatcher::GlobMatcher(std::u32string_view p, std::string_view source) {
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == U'*') {
      if (i + 1 < p.size() && p[i + 1] == U'*') {
        if (i + 2 < p.size() && p[i + 2] == U'/') {
          states_.push_back({Op::components});
          states_.push_back({Op::component_rest});
          i += 3;
        } else {
          states_.push_back({Op::star_star});
          i += 2;
        }
      } else {
        states_.push_back({Op::star});
        i += 1;
      }
      continue;
    }
    if (c == U'?') {
      states_.push_back({Op::any_one});
      ++min_length_;
      ++i;
      continue;
    }
    if (c == U'[') {
      const auto close = p.find(U']', i + 1);
      if (close != std::u32string_view::npos) {
        auto body = p.substr(i + 1, close - i - 1);
        Set set;
        if (!body.empty() && (body[0] == U'!' || body[0] == U'^')) {
          set.negated = true;
          body.remove_prefix(1);
        }
        if (body.empty()) {
          throw PatternError(fmt::format("The pattern {} isn't valid: {}.", quoted(source),
                                         set.negated ? "its character set holds only the negation mark"
                                                     : "its character set is empty"));
        }
        std::vector<std::pair<char32_t, char32_t>> members;
        for (std::size_t k = 0; k < body.size();) {
          if (k + 2 < body.size() && body[k + 1] == U'-') {
            const char32_t lo = body[k];
            const char32_t hi = body[k + 2];
            if (lo > hi) {
              throw PatternError(fmt::format("The pattern {} isn't valid: the range {}-{} in its character set "
                                             "runs backwards.",
                                             quoted(source), text::encode(std::u32string(1, lo)),
                                             text::encode(std::u32string(1, hi))));
            }
            // Targets arrive folded, and a folded character is its own folding: the range itself
            // plus the foldings of its members that fold elsewhere give exactly the folded set.
            members.emplace_back(lo, hi);
            for (const auto& [from, to] : folding_pairs())
              if (from >= lo && from <= hi) members.emplace_back(to, to);
            k += 3;
          } else {
            const char32_t f = text::fold(body[k]);
            members.emplace_back(f, f);
            k += 1;
          }
        }
        std::sort(members.begin(), members.end());
        for (const auto& m : members) {
          if (!set.ranges.empty() && m.first <= set.ranges.back().second + 1)
            set.ranges.back().second = std::max(set.ranges.back().second, m.second);
          else
            set.ranges.push_back(m);
        }
        states_.push_back({Op::set, 0, static_cast<std::uint32_t>(sets_.size())});
        sets_.push_back(std::move(set));
        ++min_length_;
        i = close + 1;
        continue;
      }
    }
    states_.push_back({Op::literal, text::fold(c)});
    ++min_length_;
    ++i;
  }

  std::size_t first = 0;
  while (first < states_.size() && states_[first].op == Op::literal) prefix_.push_back(states_[first++].c);
  std::size_t last = states_.size();
  while (last > first && states_[last - 1].op == Op::literal) --last;
  for (std::size_t k = last; k < states_.size(); ++k) suffix_.push_back(states_[k].c);
  first_ = first;
  last_ = last;
}

bool GlobMatcher::Set::contains(char32_t folded) const {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), folded,
                                   [](char32_t c, const auto& range) { return c < range.first; });
  const bool member = it != ranges.begin() && folded <= std::prev(it)->second;
  return member != negated;
}

bool GlobMatcher::matches(std::u32string_view t) const {
  if (t.size() < min_length_) return false;
  if (t.substr(0, prefix_.size()) != prefix_) return false;
  if (t.substr(t.size() - suffix_.size()) != suffix_) return false;
  const auto middle = t.substr(prefix_.size(), t.size() - prefix_.size() - suffix_.size());
  if (first_ == last_) return middle.empty();
  if (last_ - first_ == 1) {
    if (states_[first_].op == Op::star_star) return true;
    if (states_[first_].op == Op::star) return middle.find(U'/') == std::u32string_view::npos;
  }
  return simulate(middle);
}

bool GlobMatcher::simulate(std::u32string_view middle) const {
  const std::size_t n = last_ - first_ + 1;  // the states in play, the accepting one last
  const std::size_t words = (n + 63) / 64;
  constexpr std::size_t INLINE_WORDS = 8;
  std::uint64_t inline_buffer[2 * INLINE_WORDS];
  std::vector<std::uint64_t> heap_buffer;
  std::uint64_t* cur = inline_buffer;
  if (words > INLINE_WORDS) {
    heap_buffer.assign(2 * words, 0);
    cur = heap_buffer.data();
  }
  std::uint64_t* next = cur + words;

  // Marks state i live with every state it passes to without consuming.
  const auto add = [&](std::uint64_t* live, std::size_t i) {
    for (;;) {
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      if (live[i / 64] & bit) return;
      live[i / 64] |= bit;
      if (i == n - 1) return;
      const Op op = states_[first_ + i].op;
      if (op == Op::star || op == Op::star_star)
        i += 1;
      else if (op == Op::components)
        i += 2;
      else
        return;
    }
  };

  std::fill(cur, cur + words, 0);
  add(cur, 0);
  for (const char32_t c : middle) {
    std::fill(next, next + words, 0);
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = cur[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (i == n - 1) continue;  // accepting: consumes nothing
        const State& s = states_[first_ + i];
        std::size_t to = SIZE_MAX;
        switch (s.op) {
          case Op::literal: if (c == s.c) to = i + 1; break;
          case Op::any_one: if (c != U'/') to = i + 1; break;
          case Op::set: if (sets_[s.set].contains(c)) to = i + 1; break;
          case Op::star: if (c != U'/') to = i; break;
          case Op::star_star: to = i; break;
          case Op::components: if (c != U'/') to = i + 1; break;
          case Op::component_rest: to = c == U'/' ? i - 1 : i; break;
        }
        if (to != SIZE_MAX) {
          add(next, to);
          any = true;
        }
      }
    }
    if (!any) return false;
    std::swap(cur, next);
  }
  return (cur[(n - 1) / 64] >> ((n - 1) % 64)) & 1;
}

// ---- Filters -------------------------------------------------------------------------------------

std::size_t fold_target(std::string_view rel_path, std::u32string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < rel_path.size() && (rel_path[i] == '/' || rel_path[i] == '\\')) ++i;
  for (; i < rel_path.size(); ++i) {
    const auto b = static_cast<unsigned char>(rel_path[i]);
    if (b >= 0x80) break;
    out.push_back(b == '\\' ? U'/' : (b >= 'A' && b <= 'Z') ? char32_t(b + 32) : char32_t(b));
  }
  if (i < rel_path.size()) {
    for (char32_t c : text::decode(rel_path.substr(i))) out.push_back(c == U'\\' ? U'/' : text::fold(c));
  }
  const auto slash = out.rfind(U'/');
  return slash == std::u32string::npos ? 0 : slash + 1;
}

std::vector<Filters::Rule> Filters::compile(const std::vector<std::string>& patterns, bool for_folders) {
  std::vector<Rule> rules;
  for (const auto& written : patterns) {
    const auto normal = normalise_pattern(written);
    if (normal.empty()) continue;
    Rule rule{written, normal.find(U'/') != std::u32string::npos, GlobMatcher(normal, written), std::nullopt};
    if (for_folders && normal.size() >= 3 && normal.ends_with(U"/**"))
      rule.folder.emplace(std::u32string_view(normal).substr(0, normal.size() - 3), written);
    rules.push_back(std::move(rule));
  }
  return rules;
}

Filters::Filters(const std::vector<std::string>& exclude, const std::vector<std::string>& include)
    : exclude_(compile(exclude, true)), include_(compile(include, false)) {}

bool Filters::any_matches(const std::vector<Rule>& rules, std::u32string_view path, std::u32string_view name) {
  for (const auto& rule : rules)
    if (rule.matcher.matches(rule.is_path ? path : name)) return true;
  return false;
}

// Each call folds into a buffer of its own: a buffer kept per thread would have to be destroyed at
// the thread's end, which the Windows build's runtime may do after it has freed the thread's storage.
bool Filters::excluded(std::string_view rel_path) const {
  std::u32string target;
  const auto name_at = fold_target(rel_path, target);
  const std::u32string_view path(target);
  return any_matches(exclude_, path, path.substr(name_at));
}

bool is_restore_temporary(std::string_view name) {
  constexpr std::string_view suffix = RESTORING_SUFFIX;
  constexpr std::size_t HEX = 32;
  if (name.size() < 2 + 1 + HEX + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
  const auto tag = name.substr(name.size() - suffix.size() - HEX - 1, HEX + 1);
  return tag.front() == '.' && std::all_of(tag.begin() + 1, tag.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool Filters::allows(std::string_view rel_path) const {
  if (is_restore_temporary(rel_path.substr(rel_path.find_last_of("/\\") + 1))) return false;
  std::u32string target;
  const auto name_at = fold_target(rel_path, target);
  const std::u32string_view path(target);
  if (any_matches(exclude_, path, path.substr(name_at))) return false;
  return include_.empty() || any_matches(include_, path, path.substr(name_at));
}

bool Filters::prunes_dir(std::string_view rel_dir) const {
  std::u32string target;
  const auto name_at = fold_target(rel_dir, target);
  if (target.empty()) return false;
  const std::u32string_view path(target);
  const auto name = path.substr(name_at);
  for (const auto& rule : exclude_) {
    const auto subject = rule.is_path ? path : name;
    if (rule.matcher.matches(subject)) return true;
    if (rule.folder && rule.folder->matches(subject)) return true;
  }
  return false;
}

}  // namespace vellowen::engine
