// Binding an optional value to a statement's parameter: NULL when it is
// empty.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

namespace tqc {

template <typename T> void bind_optional(SQLite::Statement& q, int at, const std::optional<T>& v) {
    if (v) {
        q.bind(at, *v);
    } else {
        q.bind(at);
    }
}

} // namespace tqc
