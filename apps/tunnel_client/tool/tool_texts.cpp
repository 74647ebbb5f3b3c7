/*
 * Supplies the version text as a constant compiled into the tool.
 */
#include "tool_texts.h"

std::string toolVersion()
{
    return "1.0.0-HEAD.142+f1065dc";
}
