#pragma once

// `_state`, `_from_state`, `to_parquet` and `from_parquet` of a fitted model class, generic over
// its state description `S` (model_state.hpp), which further provides
//   using Class;                        the NativeClass (with or without a borrow state)
//   static constexpr const char* kType; the stored "type" of `_state` and `_from_state`
//   static constexpr bool kNamed;       whether `to_parquet`/`from_parquet` take the type as `name`
//   kToParquetDoc, kFromParquetDoc      their docstrings

#include <Python.h>

#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/persist/model_state.hpp"

namespace orvanta::py {

// (state text, None or [(name, [float or None, ...]), ...]).
Ref model_state_to_py(ModelState&& state);
// None, or a sequence of (name, values) 2-tuples, kept in order.
std::optional<FittedColumns> extract_fitted_columns(PyObject* obj);
std::string extract_state_text(PyObject* obj, const char* name);
// `path` and `name` of `to_parquet` and `from_parquet`; their errors note the argument they came from.
std::string extract_state_path(PyObject* obj);
std::string extract_state_name(PyObject* obj);
Ref state_none();

// The docstrings most model classes share.
inline constexpr const char* kArraysToParquetDoc =
    "to_parquet($self, path)\n--\n\n"
    "Writes arrays as Parquet columns and parameters as JSON in the file\n"
    "metadata; `from_parquet` reads it back.";
inline constexpr const char* kFromParquetDoc =
    "from_parquet(path)\n--\n\n"
    "Reads `to_parquet` output; raises InvalidInput on another class's file\n"
    "or a newer format.";

// A shared borrow for the classes that carry a borrow state; immutable classes need none.
template <class C>
struct StateHold {
    std::optional<BorrowState::Shared> hold;
    explicit StateHold(PyObject* self) {
        if constexpr (requires { C::borrow(self); }) hold.emplace(C::borrow(self));
    }
};

template <class S>
struct StateMethods {
    using Class = typename S::Class;

    static Ref state(PyObject* self, const Args&) {
        ModelState st = [&] {
            StateHold<Class> hold(self);
            return build_state<S>(S::kType, Class::value(self));
        }();
        return model_state_to_py(std::move(st));
    }

    static Ref from_state(PyObject*, const Args& a) {
        const std::string meta = extract_state_text(a[0], "meta");
        std::optional<FittedColumns> columns = extract_fitted_columns(a[1]);
        return Class::new_object(restore_state<S>(S::kType, meta, std::move(columns)));
    }

    static Ref to_parquet(PyObject* self, const Args& a) {
        const std::string path = extract_state_path(a[0]);
        const std::string type = S::kNamed ? extract_state_name(a[1]) : std::string(S::kType);
        StateHold<Class> hold(self);
        write_state_parquet<S>(type, Class::value(self), path);
        return state_none();
    }

    static Ref from_parquet(PyObject*, const Args& a) {
        const std::string path = extract_state_path(a[0]);
        const std::string type = S::kNamed ? extract_state_name(a[1]) : std::string(S::kType);
        return Class::new_object(read_state_parquet<S>(type, path));
    }

    static constexpr EntryDef state_def{"_state($self)\n--\n\n", &state};
    static constexpr EntryDef from_state_def{"_from_state(meta, columns)\n--\n\n", &from_state};
    static constexpr EntryDef to_parquet_def{S::kToParquetDoc, &to_parquet};
    static constexpr EntryDef from_parquet_def{S::kFromParquetDoc, &from_parquet};

    static constexpr PyMethodDef state_method() { return method_def<state_def>("_state"); }
    static constexpr PyMethodDef from_state_method() { return method_def<from_state_def>("_from_state", METH_STATIC); }
    static constexpr PyMethodDef to_parquet_method() { return method_def<to_parquet_def>("to_parquet"); }
    static constexpr PyMethodDef from_parquet_method() {
        return method_def<from_parquet_def>("from_parquet", METH_STATIC);
    }
};

}  // namespace orvanta::py
