#pragma once

// The tree of a file's columns: Arrow fields matched with Parquet schema elements, with the
// definition and repetition levels of every node.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvanta/columnar/types.hpp"
#include "orvanta/io/parquet/format.hpp"

namespace orvanta::io::parquet {

struct Node {
    enum class Kind { Leaf, Struct, List };
    Kind kind = Kind::Leaf;
    columnar::Field field;         // the Arrow field this node yields
    bool optional = false;         // the Parquet node is OPTIONAL (one definition level)
    int def = 0;                   // definition level when this node is present (not null)
    int rep = 0;                   // repeated ancestors above this node
    int def_slot = 0;              // level at which the node's slot exists (its nearest list has an element)
    std::vector<Node> children;    // Struct: fields; List: one, the item
    int leaf = -1;                 // Leaf: index among the leaves
    std::optional<columnar::DataType> read_as;  // top level: the type to cast the stored values to
    // Leaf: what is stored.
    PhysicalType physical = PhysicalType::Int32;
    std::int32_t type_length = 0;
    // List: definition level of a present, non-empty list (def + 1).
    // Leaf: for each repetition level r (1 up to rep), the definition level at which the r-th
    // enclosing list holds an element; a value continuing that list needs it, before and after.
    std::vector<int> list_defs;
};

struct FileSchema {
    std::vector<Node> roots;                  // one per top-level field
    std::vector<const Node*> leaves;          // in schema order
    std::vector<std::vector<std::string>> leaf_paths;
    std::vector<SchemaElement> elements;      // the flattened Parquet schema, root first
};

// The type a top-level column is stored as: dictionaries by their values, Date64 as days, seconds
// as milliseconds; the stored Arrow schema restores the column's own type on reading.
columnar::DataType storage_type(const columnar::DataType& type);

// The Parquet schema of an Arrow schema. Throws ParquetError for a type with no Parquet form.
FileSchema schema_for_write(const columnar::Schema& schema);
// The columns of a file: from its stored Arrow schema when given (matching the Parquet tree), else
// from the Parquet logical types. Throws ParquetError on a damaged or unsupported schema.
FileSchema schema_for_read(const std::vector<SchemaElement>& elements, const columnar::Schema* arrow);

void finish_levels(FileSchema& s);

}  // namespace orvanta::io::parquet
