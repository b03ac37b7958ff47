#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

// How every fallible operation of the application answers: the value it produced, or the
// reason it failed, as a short text fit for the log or a message box. (std::expected arrives
// with C++23; this is the part of it the application uses.)
//
//     Result<QStringList> lines = Files::ReadTextListFile(path);
//     if (!lines) return Failure{lines.Error()};
//     for (const QString& line : *lines) ...

// The reason an operation failed.
struct Failure {
    QString reason;
};

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    // The value; only when Ok().
    const T& operator*() const& { return std::get<0>(state_); }
    T& operator*() & { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    const T* operator->() const { return &std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }

    // The reason; only when !Ok().
    const QString& Error() const { return std::get<1>(state_).reason; }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure.reason)) {}

    bool Ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return Ok(); }

    // The reason; only when !Ok().
    const QString& Error() const { return *failure_; }

private:
    std::optional<QString> failure_;
};
