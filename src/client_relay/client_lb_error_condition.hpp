#pragma once
// The one error condition the load-balancer client tests for: a request that
// ended because it was stopped (CommonError::stopped).

#include <boost/system/error_category.hpp>
#include <boost/system/error_condition.hpp>

namespace velto {

class ErrorConditionCategory : public boost::system::error_category {
public:
    enum Condition : int { stopped = 0 };

    static const ErrorConditionCategory& instance();
    const char* name() const noexcept override;
    std::string message(int value) const override;
    bool equivalent(const boost::system::error_code& code, int condition) const noexcept override;
};

boost::system::error_condition make_error_condition(ErrorConditionCategory::Condition c);

} // namespace velto

namespace boost::system {
template <> struct is_error_condition_enum<velto::ErrorConditionCategory::Condition> : std::true_type {};
} // namespace boost::system
