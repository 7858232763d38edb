/*
 * Carries a fitted model's columns between native values, record batches and Parquet files. On
 * saving, the columns become float64 arrays and are written together with the state text. On
 * loading, the file is read into a batch whose columns turn into `FittedColumns`; the checks on
 * lengths and names come next, and a map by name is then built for the class's reader. Work that
 * is split by column runs as parallel tasks, each writing to a slot of its own, so the tasks need
 * no lock.
 */
#include "orvanta/py/persist/model_state.hpp"

#include <bit>
#include <cmath>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/file_errors.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

// Catches inside each task because an exception leaving the loop body would cancel tasks that have
// not started. Every task therefore gets its run, and errors[i] belongs to tasks[i].
std::vector<std::exception_ptr> collect_column_tasks(std::vector<std::function<void()>>& tasks) {
    std::vector<std::exception_ptr> errors(tasks.size());
    tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t i) {
        try {
            tasks[i]();
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    return errors;
}

void run_column_tasks(std::vector<std::function<void()>>& tasks) {
    // Rethrowing starts after all tasks have ended, so nothing they captured is still in use.
    // Scanning by index makes the reported error independent of scheduling: if tasks 2 and 0 both
    // fail, the error of task 0 is raised, whichever came first.
    for (const auto& e : collect_column_tasks(tasks))
        if (e) std::rethrow_exception(e);
}

namespace {

// Entry i of the column belongs to sample i, so columns built from the same records line up row by
// row.
template <class F>
FittedColumn sample_column(std::string name, const estimation::SampleRecords& samples, F field) {
    FittedColumn c{std::move(name), {}};
    c.values.reserve(samples.size());
    for (const auto& s : samples) c.values.emplace_back(field(s));
    return c;
}

// Most fitted columns hold no null: they need no validity bitmap. Under a null the file holds 0.
columnar::ArrayPtr float64_array_of(StateColumn&& values) {
    if (!values.has_nulls()) return columnar::make_float64_array(std::move(values).take_values());
    const std::span<const double> v = values.values();
    // A copy is needed because `values` is a read-only view and the entries under nulls are
    // overwritten. The column 1.5, null, 2 becomes 1.5, 0, 2 with the validity true, false, true.
    std::vector<double> out(v.begin(), v.end());
    std::vector<bool> valid(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        valid[i] = !values.is_null(i);
        if (!valid[i]) out[i] = 0.0;
    }
    return columnar::make_float64_array(std::move(out), &valid);
}

}  // namespace

FittedColumns sample_xyz_columns(const estimation::SampleRecords& samples) {
    FittedColumns out;
    out.reserve(3);
    out.push_back(sample_column("x", samples, [](const auto& s) { return s.x; }));
    out.push_back(sample_column("y", samples, [](const auto& s) { return s.y; }));
    out.push_back(sample_column("z", samples, [](const auto& s) { return s.z; }));
    return out;
}

FittedColumn sample_value_column(std::string name, const estimation::SampleRecords& samples) {
    return sample_column(std::move(name), samples, [](const auto& s) { return s.value; });
}

FittedColumn sample_error_variance_column(std::string name, const estimation::SampleRecords& samples) {
    return sample_column(std::move(name), samples, [](const auto& s) { return s.error_variance; });
}

// A double holds every 32-bit unsigned integer exactly, so even 4294967295 is stored without
// rounding.
FittedColumn code_column(std::string name, const std::vector<std::optional<std::uint32_t>>& codes) {
    FittedColumn c{std::move(name), {}};
    c.values.reserve(codes.size());
    for (const auto& code : codes) {
        if (code)
            c.values.emplace_back(static_cast<double>(*code));
        else
            c.values.emplace_back();
    }
    return c;
}

std::vector<std::array<double, 3>> get_state_points(const StateColumns& columns) {
    std::vector<double> x, y, z;
    std::vector<std::function<void()>> tasks{[&] { x = get_state_float_column(columns, "x"); },
                                             [&] { y = get_state_float_column(columns, "y"); },
                                             [&] { z = get_state_float_column(columns, "z"); }};
    run_column_tasks(tasks);
    // The tasks read the three columns independently, so their lengths are compared here, before
    // the loop indexes `y` and `z` by the length of `x`.
    if (y.size() != x.size() || z.size() != x.size()) raise_invalid("x, y and z differ in length");
    std::vector<std::array<double, 3>> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = {x[i], y[i], z[i]};
    return out;
}

std::vector<std::array<double, 3>> get_finite_state_points(const StateColumns& columns) {
    std::vector<std::array<double, 3>> points = get_state_points(columns);
    for (const auto& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            raise_invalid("coordinates must be finite");
    return points;
}

void check_column_lengths(const std::optional<FittedColumns>& columns) {
    // An unfitted state and a fitted one without columns both pass, and `front` is not called on
    // an empty vector.
    if (!columns || columns->empty()) return;
    const std::size_t n = columns->front().values.size();
    for (const FittedColumn& c : *columns)
        if (c.values.size() != n) raise_invalid("columns differ in length");
}

void check_column_names(const std::optional<FittedColumns>& columns) {
    if (!columns) return;
    // The set holds views of the names inside `columns`, which must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> seen;
    seen.reserve(columns->size());
    for (const FittedColumn& c : *columns)
        if (!seen.insert(c.name).second) raise_invalid("column " + c.name + " appears twice");
}

void check_repeated_columns_agree(const std::optional<FittedColumns>& columns) {
    if (!columns) return;
    // Values are compared by their bits, so 0.0 and -0.0 differ although == calls them equal. NaN
    // needs its own case because two NaNs may carry different bits. A null matches only another
    // null.
    auto same = [](const std::optional<double>& a, const std::optional<double>& b) {
        if (!a || !b) return !a && !b;
        return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b) ||
               (std::isnan(*a) && std::isnan(*b));
    };
    std::unordered_map<std::string_view, const StateColumn*> seen;
    seen.reserve(columns->size());
    for (const FittedColumn& c : *columns) {
        // `emplace` leaves an existing entry alone, so a third column of the same name is compared
        // with the first one, not the second.
        const auto [it, first] = seen.emplace(c.name, &c.values);
        if (first) continue;
        const StateColumn& earlier = *it->second;
        // Equal sizes are established first, which keeps the index in range for both columns; the
        // loop stops at the first difference.
        bool agree = earlier.size() == c.values.size();
        for (std::size_t i = 0; agree && i < earlier.size(); ++i) agree = same(earlier[i], c.values[i]);
        if (!agree) raise_invalid("column " + c.name + " appears twice");
    }
}

StateColumns state_columns_from(FittedColumns&& columns) {
    StateColumns out;
    out.reserve(columns.size());
    // A repeated name would overwrite the earlier column. `restore_state` runs its name check
    // before this, so a repeat that gets here holds the same values as the one it replaces.
    for (FittedColumn& c : columns) out[std::move(c.name)] = std::move(c.values);
    columns.clear();
    return out;
}

bool read_fitted_flag(const json::Value& object) {
    // A repeated member counts by its last occurrence.
    const json::Value* flag = nullptr;
    for (const json::Member& m : object.members())
        if (m.name == "fitted") flag = &m.value;
    // A missing member, a null, the number 1 and the string "true" all count as unfitted.
    return flag && flag->is_bool() && flag->as_bool();
}

FittedColumns fitted_columns_from_batch(const columnar::RecordBatch& batch) {
    const auto& fields = batch.schema()->fields;
    // Types are checked for the whole batch before a task is made, since the tasks read the value
    // buffers as doubles without looking at the type again.
    for (std::size_t i = 0; i < batch.num_columns(); ++i)
        if (batch.column(i)->type.id != columnar::TypeId::Float64)
            raise_invalid("column " + fields[i].name + " is not float64");
    // The vector gets its full size up front: the tasks hold references to its elements, and
    // growing it would move them. Each task captures `i` by value because the loop variable is
    // gone by the time the tasks run.
    FittedColumns out(batch.num_columns());
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < batch.num_columns(); ++i)
        tasks.push_back([&, i] {
            const columnar::Array& a = *batch.column(i);
            FittedColumn& c = out[i];
            c.name = fields[i].name;
            // The values stay in the file's buffer; a validity byte per entry only when some entry is null.
            const double* values = a.values<double>();
            const auto n = static_cast<std::size_t>(a.length);
            // Passing the owner along lets the column outlive the batch without copying its
            // values. A buffer without an owner offers no such hold, so its values are copied.
            if (const auto& owner = a.buffers[1].owner())
                c.values = StateColumn(values, n, owner);
            else
                c.values = StateColumn(std::vector<double>(values, values + n));
            // A column of nulls alone is marked as a whole, without a byte for each row.
            if (a.has_validity() && a.null_count == a.length) {
                c.values.set_all_null();
            } else if (a.has_validity() && a.null_count > 0) {
                std::vector<std::uint8_t> valid(static_cast<std::size_t>(a.length));
                const std::uint8_t* bits = a.buffers[0].data();
                // Validity bits are counted from the start of the buffer, so the array's offset is
                // added: with offset 3, row 0 reads bit 3.
                for (std::int64_t r = 0; r < a.length; ++r)
                    valid[static_cast<std::size_t>(r)] = columnar::get_bit(bits, a.offset + r);
                c.values.set_validity(std::move(valid));
            }
        });
    run_column_tasks(tasks);
    return out;
}

ModelFile read_model_parquet(const std::string& path,
                             const std::function<void(std::int64_t rows, std::uint64_t memory)>& while_reading) {
    // Asked on this thread, which holds the interpreter: the work beside the reading calls no Python.
    const std::uint64_t memory = available_memory();
    // `work` must be declared before `join`: locals are destroyed in reverse order, so the wait
    // comes before the task group's own destruction, also when reading throws.
    tbb::task_group work;
    // Whatever happens to the reading, the work beside it ends before the call does.
    struct Join {
        tbb::task_group& work;
        ~Join() { work.wait(); }
    } join{work};
    auto opened = [&](std::int64_t rows, std::uint64_t file_bytes) {
        // Only a count the file could hold at a byte a row: a footer that lies about it then costs no
        // more than the file's own size.
        if (!while_reading || rows <= 0 || static_cast<std::uint64_t>(rows) > file_bytes) return;
        // The task may outlive this call of `opened`, so `rows` and `memory` are captured by
        // value. `while_reading` can be held by reference because `join` waits for the task before
        // the function returns.
        work.run([&while_reading, rows, memory] {
            try {
                while_reading(rows, memory);
            } catch (...) {
            }
        });
    };
    try {
        // Column buffers are sized from the file's footer: no more than the free memory.
        columnar::RecordBatch batch = io::read_parquet_table(path, memory, opened);
        // A Parquet file without this metadata key is reported from inside the try, so it takes
        // the same route as the reader's own format errors.
        const auto text = batch.schema()->metadata.get("orvanta");
        if (!text) throw io::FileFormatError::metadata("no orvanta metadata");
        return ModelFile{std::move(batch), std::string(*text)};
    } catch (const io::FileFormatError& e) {
        raise_block_file_error(e);
    }
}

std::vector<columnar::Field> float64_fields_for_names(const FittedColumns& columns) {
    std::vector<columnar::Field> fields;
    fields.reserve(columns.size());
    for (const FittedColumn& c : columns) fields.emplace_back(c.name, columnar::float64(), true);
    return fields;
}

void write_model_parquet(const std::string& path, ModelState&& state) {
    FittedColumns columns = state.fitted_columns ? std::move(*state.fitted_columns) : FittedColumns{};
    // The first column's length stands for all, so the columns must already be of one length.
    // Without columns the batch has 0 rows and the file serves to carry the state text.
    const std::int64_t rows = columns.empty() ? 0 : static_cast<std::int64_t>(columns.front().values.size());
    std::vector<columnar::Field> fields = float64_fields_for_names(columns);
    std::vector<columnar::ArrayPtr> arrays(columns.size());
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < columns.size(); ++i)
        tasks.push_back([&, i] {
            // Each task uses up the values of its column; `columns` must not be read for values
            // afterwards. The fields were made from the names beforehand.
            arrays[i] = float64_array_of(std::move(columns[i].values));
        });
    run_column_tasks(tasks);
    const columnar::RecordBatch batch =
        columnar::RecordBatch::make(columnar::make_schema(std::move(fields), {}), std::move(arrays), rows);
    try {
        io::write_parquet_with_metadata(path, batch, state.state_json);
    } catch (const io::FileFormatError& e) {
        raise_block_file_error(e);
    }
}

}  // namespace orvanta::py
