/*
 * Helpers shared by the database dialects: placeholder numbering for databases that want $1, $2,
 * and a reader that collects one text column of a query's result.
 */
#include "orm/sql/dialect.h"

#include "orm/sql/dialect_internal.h"

namespace orm {

void appendInt(std::string& out, int n) {
  char buf[16];
  int i = sizeof buf;
  // The test comes last so that 0 still yields a digit; 12 fills buf from the end, leaving i at
  // 14.
  do {
    buf[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  out.append(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

std::string rebindDollar(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  bool inQuote = false;
  int n = 0;
  for (char c : sql) {
    // A doubled quote toggles twice, so 'it''s ?' stays intact and a following ? becomes $1.
    if (c == '\'') inQuote = !inQuote;
    if (c == '?' && !inQuote) {
      out += '$';
      appendInt(out, ++n);
      continue;
    }
    out += c;
  }
  return out;
}

Result<std::vector<std::string>> columnOfRows(Queryer& q, std::string_view sql, const Args& args,
                                              std::size_t column) {
  auto rows = q.query(Context::Background(), sql, args);
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  while (rows->next()) {
    const auto& row = rows->row();
    if (column >= row.size()) return failf("orm: Spalte {} fehlt im Ergebnis", column);
    // Nulls and numbers are skipped without an error.
    if (auto* s = std::get_if<std::string>(&row[column]))
      out.push_back(*s);
    else if (auto* b = std::get_if<Bytes>(&row[column]))
      out.push_back(toString(*b));
  }
  if (!rows->err()) return fail(rows->err().error());
  return out;
}

}  // namespace orm
