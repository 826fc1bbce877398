#include "host/foundation/catalog_table.hpp"

#include "host/foundation/json_record.hpp"

namespace quelby::foundation {

namespace {

// The catalog is always an object; the positional form that records accept makes no sense for it.
const RecordSchema<Table>& table_schema() {
  static const RecordSchema<Table> schema = RecordSchema<Table>("Table", {
                                                                             field("published", &Table::published).required(),
                                                                             field("messages", &Table::messages).required(),
                                                                         })
                                                .object_only();
  return schema;
}

}  // namespace

std::expected<Table, std::string> read_catalog_table(std::string_view document) {
  return read_json_text(document, table_schema());
}

}  // namespace quelby::foundation
