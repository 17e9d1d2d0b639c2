#include "batch/plan.h"

#include <algorithm>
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
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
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
      quoted = was_quoted = any = true;
    } else if (c == ',') {
      end_field();
      any = true;
    } else if (c == '\n' || c == '\r') {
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
  if (quoted) {
    throw BatchError(name + ":" + std::to_string(record.line) + ": a quoted field is not closed");
  }
  end_record();
  return records;
}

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
  if (std::filesystem::is_directory(plan_file, ignored)) {
    throw BatchError("cannot open the plan " + plan_file + reason(EISDIR));
  }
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
  int column[6] = {-1, -1, -1, -1, -1, -1};
  const CsvRecord& header = records[0];
  for (size_t i = 0; i < header.fields.size(); ++i) {
    const std::string& name = header.fields[i];
    const auto* known = std::find_if(std::begin(kColumns), std::end(kColumns),
                                     [&](const char* c) { return name == c; });
    const std::string where = plan_file + ":" + std::to_string(header.line) + ": ";
    if (known == std::end(kColumns)) {
      throw BatchError(where + "unknown column '" + name +
                       "' (the columns are condition, reference, evaluated, rate, options, label)");
    }
    int& slot = column[known - std::begin(kColumns)];
    if (slot >= 0) throw BatchError(where + "column '" + name + "' given twice");
    slot = static_cast<int>(i);
  }
  for (int c = 0; c < 3; ++c) {
    if (column[c] < 0) {
      throw BatchError(plan_file + ":" + std::to_string(header.line) + ": no column '" +
                       kColumns[c] + "'");
    }
  }

  const std::string directory = directory_of(plan_file);
  std::vector<Pair> pairs;
  std::map<std::string, int> seen;  // pair key -> line
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& row = records[r];
    const std::string where = plan_file + ":" + std::to_string(row.line) + ": ";
    if (row.fields.size() != header.fields.size()) {
      throw BatchError(where + "the row has " + std::to_string(row.fields.size()) +
                       " fields, the header " + std::to_string(header.fields.size()));
    }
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
    pair.utterance = pair.has_label ? pair.label : field(1);
    pair.options = base;
    const std::string wrong = read_pair_options(split_words(field(4)), pair.options, directory);
    if (!wrong.empty()) throw BatchError(where + "options: " + wrong);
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

namespace {

// Regular files under `directory`, relative to it, in byte order.
std::set<std::string> files_under(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw BatchError("not a directory: " + directory);
  std::set<std::string> files;
  fs::recursive_directory_iterator it(directory, fs::directory_options::follow_directory_symlink,
                                      error);
  const fs::recursive_directory_iterator end;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error)) {
      files.insert(fs::relative(it->path(), directory, error).generic_string());
    }
  }
  if (error) throw BatchError("cannot read the directory " + directory + ": " + error.message());
  return files;
}

}  // namespace

std::vector<Pair> pair_directories(const std::string& reference,
                                   const std::vector<EvaluatedDirectory>& evaluated,
                                   const PairOptions& base) {
  const std::set<std::string> references = files_under(reference);
  std::vector<Pair> pairs;
  for (const EvaluatedDirectory& side : evaluated) {
    const std::set<std::string> outputs = files_under(side.directory);
    std::set<std::string> names = references;
    names.insert(outputs.begin(), outputs.end());
    for (const std::string& name : names) {
      Pair pair;
      pair.condition = side.condition;
      pair.utterance = name;
      pair.reference = path_under(reference, name);
      pair.evaluated = path_under(side.directory, name);
      pair.options = base;
      if (references.count(name) == 0) {
        pair.failure = "no reference file " + pair.reference + " for " + pair.evaluated;
      } else if (outputs.count(name) == 0) {
        pair.failure = "no evaluated file " + pair.evaluated + " for " + pair.reference;
      }
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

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
