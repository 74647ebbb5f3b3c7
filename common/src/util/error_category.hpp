#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace velto::util {

// A Boost error category whose messages come from a table indexed by value.
// Values outside the table read "default error message <value>".
class TableErrorCategory : public boost::system::error_category {
public:
    template <std::size_t N>
    constexpr TableErrorCategory(const char* name, const char* const (&messages)[N]) noexcept
        : name_(name), messages_(messages), count_(static_cast<int>(N))
    {
    }
    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override
    {
        if (value >= 0 && value < count_) {
            return messages_[value];
        }
        return "default error message " + std::to_string(value);
    }

private:
    const char* name_;
    const char* const* messages_;
    int count_;
};

} // namespace velto::util

// Declares the Boost glue for an error enum nested in a category class.
#define VELTO_ERROR_ENUM(EnumType)                                       \
    namespace boost::system {                                            \
    template <> struct is_error_code_enum<EnumType> : std::true_type {}; \
    }

// Defines the constructor, the single instance and make_error_code of a
// category class declared with a nested Code enum.
#define VELTO_DEFINE_ERROR_CATEGORY(Class, Name, Messages)                            \
    Class::Class() : ::velto::util::TableErrorCategory(Name, Messages) {}             \
    const Class& Class::instance()                                                    \
    {                                                                                 \
        static const Class category;                                                  \
        return category;                                                              \
    }                                                                                 \
    boost::system::error_code make_error_code(Class::Code e)                          \
    {                                                                                 \
        return {static_cast<int>(e), Class::instance()};                              \
    }
