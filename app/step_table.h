// A fixed sequence of named steps: the start-up sequence and one turn of the
// pipeline loop are such tables, built from the real functions, so that a test
// can run the same sequence with its own steps and see the order.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct named_step {
    std::string name;
    std::function<void()> run;
};

using step_table = std::vector<named_step>;

// Runs every step in order; a step's outcome never stops the ones after it.
inline void run_steps(const step_table& steps)
{
    for (const auto& step : steps)
        step.run();
}
