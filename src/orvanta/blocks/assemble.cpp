/*
 * Builds the mesh of an operation's result from a pool of working vertices, the triangles that use
 * them and the source meshes. assemble_result_mesh drops unused vertices, renumbers the corners,
 * then calls carry_attribute_table once for vertices and once for faces to bring over the source
 * rows. The vertex origins are compacted in step with the vertices, so row i of a table still
 * describes vertex i. check_result_closed is a separate test for a finished mesh. A CoreError
 * caught while the mesh is made, given its tables or validated is rethrown as a BlocksError.
 */
#include "orvanta/blocks/assemble.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "orvanta/blocks/error.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {

// Works column by column: each table that has the name gathers its own rows into a full-length
// column, and these are laid over one another. The index of a table in `tables` is what
// RowSource::source refers to.
core::AttributeTable carry_attribute_table(std::span<const core::AttributeTable* const> tables,
                                           std::span<const RowOrigin> origins) {
    namespace col = columnar;
    std::vector<std::string> names;
    for (const core::AttributeTable* t : tables)
        for (const col::Field& f : t->schema()->fields)
            if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    std::vector<col::Field> fields;
    std::vector<col::ArrayPtr> columns;
    for (const std::string& name : names) {
        col::ArrayPtr result;
        const col::Field* first_field = nullptr;
        for (std::size_t j = 0; j < tables.size(); ++j) {
            const auto at = tables[j]->index_of(name);
            if (!at) continue;
            const col::Field& field = tables[j]->field(*at);
            // Row numbers into table j, -1 where the row comes from elsewhere. With origins (0,5),
            // (1,2) and none, table 1 gets rows -1, 2, -1 and mine false, true, false.
            std::vector<std::int64_t> rows;
            std::vector<bool> mine;
            rows.reserve(origins.size());
            mine.reserve(origins.size());
            for (const RowOrigin& o : origins) {
                const bool here = o && o->source == j;
                rows.push_back(here ? static_cast<std::int64_t>(o->row) : -1);
                mine.push_back(here);
            }
            col::ArrayPtr gathered = col::take(*tables[j]->column(*at), rows);
            // The first table with this column gives the base; rows of later tables are filled in
            // over it.
            if (!first_field) {
                first_field = &field;
                result = gathered;
                continue;
            }
            if (!(field.type == first_field->type))
                throw BlocksError::invalid_mesh("column `" + name + "` is " + first_field->type.to_string() +
                                                " in one mesh and " + field.type.to_string() + " in the other");
            // Takes the new value only where the row belongs to table j and keeps what earlier
            // tables gave elsewhere.
            result = col::zip(*col::make_bool_array(mine), *gathered, *result);
        }
        // The first field may forbid nulls, but a row without an origin, or from a table lacking
        // this column, has no value.
        col::Field f = *first_field;
        f.nullable = true;
        fields.push_back(std::move(f));
        columns.push_back(std::move(result));
    }
    // The row count is passed on its own, since with no columns at all there is nothing to infer
    // it from.
    return col::RecordBatch::make(col::make_schema(std::move(fields)), std::move(columns),
                                  static_cast<std::int64_t>(origins.size()));
}

// Every corner must be a valid index into `vertices`; nothing here checks it. `triangles` is taken
// by value because its corners are rewritten in place.
core::Mesh assemble_result_mesh(const std::vector<core::Vec3>& vertices, std::vector<core::Triangle> triangles,
                                std::span<const core::Mesh* const> sources, std::span<const RowOrigin> vertex_origins,
                                std::span<const RowOrigin> face_origins) {
    // Used vertices keep their relative order: a marking pass numbers them without sorting. The
    // marks, the counts of each block of vertices and the numbering each go in parallel; a corner's
    // mark is the same whoever writes it.
    constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
    constexpr std::size_t kGrain = 16384;
    std::vector<std::uint32_t> renumber(vertices.size(), kUnused);
    // Triangles in different tasks share vertices, hence the atomic stores. Relaxed order is
    // enough, as parallel_for returns before the marks are read.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, triangles.size(), kGrain), [&](const auto& r) {
        for (std::size_t f = r.begin(); f != r.end(); ++f)
            for (std::uint32_t c : triangles[f]) std::atomic_ref<std::uint32_t>(renumber[c]).store(0, std::memory_order_relaxed);
    });
    const std::size_t blocks = (renumber.size() + kGrain - 1) / kGrain;
    // First holds block b's count at b + 1; the running sum then makes before[b] the number of
    // used vertices ahead of block b. Counts 10000, 5000 and 200 give 0, 10000, 15000, 15200.
    std::vector<std::uint32_t> before(blocks + 1, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& r) {
        for (std::size_t b = r.begin(); b != r.end(); ++b)
            before[b + 1] = static_cast<std::uint32_t>(
                std::count_if(renumber.begin() + static_cast<std::ptrdiff_t>(b * kGrain),
                              renumber.begin() + static_cast<std::ptrdiff_t>(std::min(renumber.size(), (b + 1) * kGrain)),
                              [](std::uint32_t m) { return m != kUnused; }));
    });
    for (std::size_t b = 0; b < blocks; ++b) before[b + 1] += before[b];
    std::vector<core::Vec3> kept(before[blocks]);
    std::vector<RowOrigin> kept_origins(before[blocks]);
    // Each block writes only the slots from before[b] up to before[b + 1], so blocks need no lock.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& r) {
        for (std::size_t b = r.begin(); b != r.end(); ++b) {
            std::uint32_t count = before[b];
            for (std::size_t w = b * kGrain; w < std::min(renumber.size(), (b + 1) * kGrain); ++w) {
                if (renumber[w] == kUnused) continue;
                kept[count] = vertices[w];
                kept_origins[count] = w < vertex_origins.size() ? vertex_origins[w] : RowOrigin{};
                // The mark gives way to the new index. Unused entries keep kUnused, which no
                // corner looks up.
                renumber[w] = count++;
            }
        }
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, triangles.size(), kGrain), [&](const auto& r) {
        for (std::size_t f = r.begin(); f != r.end(); ++f)
            for (std::uint32_t& c : triangles[f]) c = renumber[c];
    });
    std::optional<core::Mesh> mesh;
    try {
        mesh = core::Mesh::make(std::move(kept), std::move(triangles));
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
    std::vector<const core::AttributeTable*> vt, ft;
    for (const core::Mesh* m : sources) {
        vt.push_back(&m->vertex_attributes());
        ft.push_back(&m->face_attributes());
    }
    // Uses the compacted origins, not `vertex_origins`, whose rows still follow the old numbering.
    core::AttributeTable vtab = carry_attribute_table(vt, kept_origins);
    core::AttributeTable ftab = carry_attribute_table(ft, face_origins);
    try {
        return std::move(*mesh).with_attributes(std::move(vtab), std::move(ftab));
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
}

void check_result_closed(const core::Mesh& mesh, std::string_view name) {
    if (mesh.triangles().empty() || mesh.closed()) return;
    core::MeshReport report;
    try {
        report = mesh.validate(0.0);
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
    // Validation runs only for a mesh already found not closed, to choose the message: boundary
    // edges mean it is open, and otherwise the fault is put down to the surface meeting itself.
    if (report.boundary_edges > 0)
        throw BlocksError::invalid_mesh("the " + std::string(name) +
                                        " came out open, which happens when an input crosses itself or the meshes "
                                        "meet within rounding of each other; check them with validate");
    throw BlocksError::invalid_mesh("the " + std::string(name) + " meets itself along an edge, so it is not a solid");
}

}  // namespace orvanta::blocks
