/*
 * Lets an error code be compared with ErrorConditionCategory::stopped, which equivalent matches to
 * CommonError::stopped.
 */
#include "client_lb_error_condition.hpp"

#include <util/common_error.hpp>

namespace velto {

const ErrorConditionCategory& ErrorConditionCategory::instance()
{
    // One shared instance, because Boost compares categories without an id by address.
    static const ErrorConditionCategory category;
    return category;
}

const char* ErrorConditionCategory::name() const noexcept
{
    return "Error Condition";
}

std::string ErrorConditionCategory::message(int value) const
{
    return value == stopped ? "Stopped" : "";
}

bool ErrorConditionCategory::equivalent(const boost::system::error_code& code, int condition) const noexcept
{
    // CommonError::operation_canceled does not match, so callers must test for it separately.
    return condition == stopped && code == make_error_code(CommonError::stopped);
}

boost::system::error_condition make_error_condition(ErrorConditionCategory::Condition c)
{
    return {static_cast<int>(c), ErrorConditionCategory::instance()};
}

} // namespace velto
