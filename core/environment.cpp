/*
 * Keeps a process-wide, unowned pointer to the environment in force; a destroyed environment
 * clears it only if still current.
 */
#include "environment.h"

namespace Hivora
{

namespace
{
Environment *s_current = nullptr;
} // namespace

Environment::~Environment()
{
    if (s_current == this)
        s_current = nullptr;
}

Environment *Environment::Current()
{
    return s_current;
}

void Environment::SetCurrent(Environment *environment)
{
    s_current = environment;
}

} // namespace Hivora
