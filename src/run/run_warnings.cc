/*
 * Writes one line to `out` for each warning that results_warnings returns, judging only the
 * figures of the layout printed.
 */
#include "run/run_warnings.h"

#include "files/warnings.h"

namespace tarvik {

void warn_about_results(const Setup& setup, const Results& results, bool condensed,
                        bool vad_given, std::FILE* out) {
  for (const RunWarning& w :
       results_warnings(setup, results, layout_figures(condensed), vad_given)) {
    std::fputs(warning_line(w).c_str(), out);
  }
}

}  // namespace tarvik
