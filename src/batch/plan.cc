/*
 * Builds the list of pairs a batch is to run, either from the rows of a CSV plan or by matching
 * two directory trees. For a plan, the text is split into records, the header is mapped to column
 * positions, and each row then becomes one pair, with duplicates refused. For directories, the
 * files of either side are indexed by relative path without extension and the two indexes are
 * joined, so that a file lacking its counterpart still yields a pair, marked as failed. Problems
 * with the plan or the directories as a whole are thrown as BatchError at the first one met. The
 * finished list can then be divided among machines by position, which works only if each of them
 * builds the same list in the same order.
 */
#include "batch/plan.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace tarvik {
namespace batch {

namespace {

// A CSV record and the line it starts on.
struct CsvRecord {
  std::vector<std::string> fields;
  int line = 0;
};

// Splits CSV text into records (RFC 4180, with bare LF line ends as well).
std::vector<CsvRecord> parse_csv(const std::string& text, const std::string& name) {
  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string field;
  // The two quote flags differ in span: this one ends at the closing quote, while was_quoted lasts
  // until the field ends, so that text after the closing quote can be refused.
  bool quoted = false;        // inside a quoted field
  bool was_quoted = false;    // the current field was quoted
  bool any = false;           // the record has a character or a comma
  int line = 1;
  record.line = 1;
  auto end_field = [&] {
    record.fields.push_back(field);
    field.clear();
    was_quoted = false;
  };
  auto end_record = [&] {
    if (any) {
      end_field();
      records.push_back(record);
    }
    record = CsvRecord();
    field.clear();
    was_quoted = false;
    any = false;
    record.line = line;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote, and the second is stepped over here;
        // a single one closes the field. So "say ""x""" gives say "x".
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // A line end inside quotes belongs to the field but still counts, so later messages give
        // the line an editor shows. record.line stays at the line where the record began.
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    if (c == '"') {
      if (!field.empty() || was_quoted) {
        throw BatchError(name + ":" + std::to_string(line) +
                         ": a quote inside an unquoted field (quote the whole field, and double "
                         "the quotes in it)");
      }
      // Setting `any` here makes a line holding only "" a record with one empty field, unlike an
      // empty line, which is skipped.
      quoted = was_quoted = any = true;
    } else if (c == ',') {
      end_field();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CRLF is consumed as one line end, or the line number would advance twice. A CR alone also
      // ends the record.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++line;
      end_record();
    } else {
      if (was_quoted) {
        throw BatchError(name + ":" + std::to_string(line) +
                         ": text after the closing quote of a field");
      }
      field += c;
      any = true;
    }
  }
  // By now `line` has run on to the end of the text, so the message gives the line where the open
  // record starts.
  if (quoted) {
    throw BatchError(name + ":" + std::to_string(record.line) + ": a quoted field is not closed");
  }
  // Takes a last line that has no line end. If the text did end with one, the current record is
  // blank and nothing is added.
  end_record();
  return records;
}

// Keeps the trailing slash: "plans/a.csv" gives "plans/", and a bare "a.csv" gives an empty
// string.
std::string directory_of(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

// The key that names a pair in the record file.
std::string pair_key(const Pair& pair) { return pair.condition + '\0' + pair.utterance; }

}  // namespace

std::vector<Pair> read_plan(const std::string& plan_file, const PairOptions& base) {
  const auto reason = [](int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
  };
  std::error_code ignored;
  // Opening a directory for reading can succeed and fail only at the first read, so it is ruled
  // out beforehand with a clear reason.
  if (std::filesystem::is_directory(plan_file, ignored)) {
    throw BatchError("cannot open the plan " + plan_file + reason(EISDIR));
  }
  // Cleared so that a failure which sets no errno is not reported with the text of some earlier,
  // unrelated error.
  errno = 0;
  std::ifstream in(plan_file, std::ios::binary);
  if (!in) throw BatchError("cannot open the plan " + plan_file + reason(errno));
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The file buffer throws on a read error, whatever the stream's mask.
    in.setstate(std::ios::badbit);
  }
  if (in.bad()) throw BatchError("cannot read the plan " + plan_file + reason(errno));

  // A spreadsheet saving "CSV UTF-8" puts a byte order mark before the
  // header, which would otherwise be part of the first column's name.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  const std::vector<CsvRecord> records = parse_csv(text, plan_file);
  if (records.empty()) throw BatchError(plan_file + ": the plan is empty (no header line)");
  static const char* const kColumns[] = {"condition", "reference", "evaluated",
                                         "rate", "options", "label"};
  // Position of each known column in the header, in the order of kColumns; -1 means absent. The
  // header "label,condition,reference,evaluated" gives {1, 2, 3, -1, -1, 0}. The numbers passed to
  // field() below are indexes into this array, so kColumns can't be reordered alone.
  int column[6] = {-1, -1, -1, -1, -1, -1};
  // Any further column is a factor of the design: its position and name.
  std::vector<std::pair<size_t, std::string>> factor_columns;
  std::set<std::string> factor_names;
  const CsvRecord& header = records[0];
  for (size_t i = 0; i < header.fields.size(); ++i) {
    const std::string& name = header.fields[i];
    // The match is exact, case included: "Condition" is taken as a factor, and the plan is then
    // refused for having no column 'condition'.
    const auto* known = std::find_if(std::begin(kColumns), std::end(kColumns),
                                     [&](const char* c) { return name == c; });
    const std::string where = plan_file + ":" + std::to_string(header.line) + ": ";
    if (known == std::end(kColumns)) {
      if (name.empty()) {
        throw BatchError(where + "column " + std::to_string(i + 1) +
                         " has no name (a column beyond condition, reference, evaluated, rate, "
                         "options and label is a factor, such as system or snr, and is named)");
      }
      if (name == "utterance") {
        throw BatchError(where + "column 'utterance' would be taken for the record's own "
                         "utterance: give the utterance's name in the label column");
      }
      if (!factor_names.insert(name).second) {
        throw BatchError(where + "column '" + name + "' given twice");
      }
      factor_columns.emplace_back(i, name);
      continue;
    }
    int& slot = column[known - std::begin(kColumns)];
    if (slot >= 0) throw BatchError(where + "column '" + name + "' given twice");
    slot = static_cast<int>(i);
  }
  // Only the first three names of kColumns are required; the others may be missing.
  for (int c = 0; c < 3; ++c) {
    if (column[c] < 0) {
      throw BatchError(plan_file + ":" + std::to_string(header.line) + ": no column '" +
                       kColumns[c] + "'");
    }
  }
  if (records.size() == 1) {
    throw BatchError(plan_file + ": the plan has no pair (a header line and no row)");
  }

  const std::string directory = directory_of(plan_file);
  std::vector<Pair> pairs;
  std::map<std::string, int> seen;  // pair key -> line
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& row = records[r];
    const std::string where = plan_file + ":" + std::to_string(row.line) + ": ";
    // Rows must be exactly as wide as the header. The lookups by header position below are not
    // bounds-checked and rely on this.
    if (row.fields.size() != header.fields.size()) {
      throw BatchError(where + "the row has " + std::to_string(row.fields.size()) +
                       " fields, the header " + std::to_string(header.fields.size()));
    }
    // An absent optional column reads the same as an empty field.
    auto field = [&](int c) { return column[c] < 0 ? std::string() : row.fields[column[c]]; };
    Pair pair;
    pair.condition = field(0);
    if (pair.condition.empty()) throw BatchError(where + "the condition is empty");
    if (field(1).empty()) throw BatchError(where + "the reference is empty");
    if (field(2).empty()) throw BatchError(where + "the evaluated file is empty");
    pair.reference = path_under(directory, field(1));
    pair.evaluated = path_under(directory, field(2));
    pair.rate_word = field(3);
    pair.label = field(5);
    pair.has_label = !pair.label.empty();
    // Without a label the utterance is the reference as written in the row, not the path joined
    // with the plan's directory, so it doesn't change with the way the plan file is named.
    pair.utterance = pair.has_label ? pair.label : field(1);
    pair.has_factors = !factor_columns.empty();
    for (const auto& [at, name] : factor_columns) pair.factors.emplace_back(name, row.fields[at]);
    // Starts again from the batch's options for every row, so one row's options never carry over
    // to the next.
    pair.options = base;
    const std::string wrong = read_pair_options(split_words(field(4)), pair.options, directory);
    if (!wrong.empty()) throw BatchError(where + "options: " + wrong);
    // emplace() leaves an existing entry alone, so on a duplicate at->second is still the line of
    // the earlier row.
    const auto [at, fresh] = seen.emplace(pair_key(pair), row.line);
    if (!fresh) {
      throw BatchError(where + "condition '" + pair.condition + "' with utterance '" +
                       pair.utterance + "' is already on line " + std::to_string(at->second) +
                       " (give the rows labels that tell them apart)");
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

bool known_signal_extension(const std::string& extension) {
  // Audio containers the reader opens (by their usual extensions), then
  // headerless 16-bit samples.
  static const char* const kExtensions[] = {
      "wav", "wave", "rf64", "bw64", "w64", "aif", "aiff", "aifc", "flac", "ogg", "oga", "opus",
      "caf", "au", "snd", "nist", "sph", "mp3", "pcm", "raw", "s16", "sw"};
  std::string lower = extension;
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 may
  // be; hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](const char* known) { return lower == known; });
}

std::vector<std::pair<std::string, std::string>> condition_factors(
    const std::string& condition, const std::vector<std::string>& factor_names) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t slash = condition.find('/', from);
    // With no further slash the length is npos, which takes the rest of the name. Empty parts are
    // kept: "a/" gives "a" and "", which passes the count for two names and is then refused as a
    // missing value.
    parts.push_back(condition.substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (parts.size() != factor_names.size()) {
    std::string names;
    for (const std::string& name : factor_names) names += (names.empty() ? "" : "/") + name;
    throw BatchError("--evaluated " + condition + "=...: the name has " +
                     std::to_string(parts.size()) + (parts.size() == 1 ? " part" : " parts") +
                     " and --factor-names " + std::to_string(factor_names.size()) +
                     ": give the name as " + names);
  }
  std::vector<std::pair<std::string, std::string>> factors;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) {
      throw BatchError("--evaluated " + condition + "=...: no value of " + factor_names[i] +
                       " in the name");
    }
    factors.emplace_back(factor_names[i], parts[i]);
  }
  return factors;
}

namespace {

// The files of one directory taken for pairing, by stem: the relative
// path without the extension of its last component.
struct DirectoryFiles {
  std::map<std::string, std::string> by_stem;  // stem -> relative path
  int64_t skipped = 0;
  std::vector<std::string> skipped_examples;
};

// Limits the examples kept for one directory and also those kept for the whole result.
constexpr size_t kSkippedExamples = 3;

// The last dot counts only if it lies inside the last component: "d.1/u00.wav" gives "d.1/u00",
// while "d.1/u00" and "d/.x" come back whole. Only one extension is removed, so "u.tar.gz" gives
// "u.tar".
std::string stem_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot that opens the last component is not an extension's.
  if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) || dot == 0) {
    return path;
  }
  return path.substr(0, dot);
}

std::string extension_of(const std::string& path) {
  const std::string stem = stem_of(path);
  return stem.size() < path.size() ? path.substr(stem.size() + 1) : std::string();
}

// Once a glob is given the extension list is not consulted, so --include can bring in files of any
// extension. The glob is matched against the whole relative path.
bool taken(const std::string& path, const DirectoryChoice& choice) {
  if (choice.include.empty()) return known_signal_extension(extension_of(path));
  return std::any_of(choice.include.begin(), choice.include.end(), [&](const std::string& glob) {
    return fnmatch(glob.c_str(), path.c_str(), 0) == 0;
  });
}

// The files taken under `directory` (recursively; names starting with '.'
// left out), by stem. `role` names the side in messages.
DirectoryFiles files_under(const std::string& directory, const DirectoryChoice& choice,
                           const char* role) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw BatchError("not a directory: " + directory);
  // Directory iteration has no defined order; the sorted set makes the skipped examples and the
  // files named in messages the same on each run.
  std::set<std::string> paths;
  fs::recursive_directory_iterator it(directory, fs::directory_options::follow_directory_symlink,
                                      error);
  const fs::recursive_directory_iterator end;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone would still descend into it, so recursion is switched off for a
      // dot directory.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error)) {
      paths.insert(fs::relative(it->path(), directory, error).generic_string());
    }
  }
  if (error) throw BatchError("cannot read the directory " + directory + ": " + error.message());
  DirectoryFiles files;
  for (const std::string& path : paths) {
    if (!taken(path, choice)) {
      ++files.skipped;
      if (files.skipped_examples.size() < kSkippedExamples) {
        files.skipped_examples.push_back(path_under(directory, path));
      }
      continue;
    }
    // Two taken files that differ only in extension, such as u00.wav and u00.flac, share a stem,
    // and there would be no telling which one to pair.
    const auto [at, fresh] = files.by_stem.emplace(stem_of(path), path);
    if (!fresh) {
      throw BatchError("two " + std::string(role) + " files for the utterance " + at->first +
                       ": " + path_under(directory, at->second) + " and " +
                       path_under(directory, path) + " (choose one with --include GLOB)");
    }
  }
  if (files.by_stem.empty()) {
    std::string why = " (it holds no file)";
    if (files.skipped > 0) {
      why = " (" + std::to_string(files.skipped) + (files.skipped == 1 ? " file" : " files") +
            (choice.include.empty() ? " of no known audio or raw extension: --include GLOB "
                                      "chooses the files"
                                    : " matching no --include GLOB") +
            ")";
    }
    throw BatchError("no signal file below the " + std::string(role) + " directory " + directory +
                     why);
  }
  return files;
}

// The count covers all skipped files, while the examples stop at the shared limit; the reference
// directory is counted first, so its examples take precedence.
void count_skipped(const DirectoryFiles& files, DirectoryPairs& pairs) {
  pairs.skipped += files.skipped;
  for (const std::string& example : files.skipped_examples) {
    if (pairs.skipped_examples.size() < kSkippedExamples) pairs.skipped_examples.push_back(example);
  }
}

}  // namespace

DirectoryPairs pair_directories(const std::string& reference,
                                const std::vector<EvaluatedDirectory>& evaluated,
                                const DirectoryChoice& choice, const PairOptions& base) {
  const DirectoryFiles references = files_under(reference, choice, "reference");
  DirectoryPairs result;
  count_skipped(references, result);
  for (const EvaluatedDirectory& side : evaluated) {
    const DirectoryFiles outputs = files_under(side.directory, choice, "evaluated");
    count_skipped(outputs, result);
    std::vector<std::pair<std::string, std::string>> factors;
    if (!choice.factor_names.empty()) factors = condition_factors(side.condition, choice.factor_names);
    // Every stem of either side, by the name it is recorded under.
    std::map<std::string, std::pair<const std::string*, const std::string*>> by_utterance;
    // Whether any stem is on both sides. If none is, the directory is refused as a whole rather
    // than turned into a list of failed pairs only.
    bool met = false;
    for (const auto& [stem, path] : references.by_stem) {
      const auto output = outputs.by_stem.find(stem);
      met = met || output != outputs.by_stem.end();
      // The entries point into the two by_stem maps, which outlive this one and are not changed.
      // Keying by path rather than stem gives the order by recorded name.
      by_utterance[path] = {&path, output == outputs.by_stem.end() ? nullptr : &output->second};
    }
    for (const auto& [stem, path] : outputs.by_stem) {
      // This can't overwrite a reference's entry: an equal path would have an equal stem, and
      // those stems are passed over here.
      if (references.by_stem.count(stem) == 0) by_utterance[path] = {nullptr, &path};
    }
    if (!met) {
      throw BatchError("no file below " + side.directory + " (condition " + side.condition +
                       ") meets a reference file below " + reference +
                       " at its relative path without the extension");
    }
    for (const auto& [name, sides] : by_utterance) {
      Pair pair;
      pair.condition = side.condition;
      pair.utterance = name;
      pair.factors = factors;
      pair.has_factors = !choice.factor_names.empty();
      // A missing side is named as it would be under the other side's name.
      pair.reference = path_under(reference, sides.first ? *sides.first : name);
      pair.evaluated = path_under(side.directory, sides.second ? *sides.second : name);
      pair.options = base;
      // At most one side is null, since each entry came from a file on one of them. The pair is
      // kept in the list with its failure text.
      if (sides.first == nullptr) {
        pair.failure = "no reference file " + pair.reference + " for " + pair.evaluated;
      } else if (sides.second == nullptr) {
        pair.failure = "no evaluated file " + pair.evaluated + " for " + pair.reference;
      }
      result.pairs.push_back(std::move(pair));
    }
  }
  return result;
}

// Deals the pairs out in turn: of 7 pairs, shard 2 of 3 gets positions 1 and 4. Over shards 1 to
// `shards`, each pair falls to exactly one. Needs 1 <= shard <= shards, as the start and the step
// are computed unchecked.
std::vector<Pair> take_shard(std::vector<Pair> pairs, int shard, int shards) {
  std::vector<Pair> share;
  for (size_t i = static_cast<size_t>(shard - 1); i < pairs.size();
       i += static_cast<size_t>(shards)) {
    share.push_back(std::move(pairs[i]));
  }
  return share;
}

}  // namespace batch
}  // namespace tarvik
