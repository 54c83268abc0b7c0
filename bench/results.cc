/*
 * Writes each measurement to the tab-separated file opened in the constructor and echoes it to
 * standard output. Die ends the run on any error.
 */
#include "results.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace muxbridge::bench {

void Die(const std::string& what) {
  // program_invocation_short_name is the GNU global declared in errno.h.
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

Results::Results(const std::string& path) : out_(path) {
  if (!out_) Die("cannot write " + path);
}

void Results::Add(const std::string& metric, const std::string& subject, int round, double value) {
  out_ << metric << '\t' << subject << '\t' << round << '\t' << value << '\n';
  // Flushing after every line keeps the earlier results in the file if the run dies later.
  out_.flush();
  std::printf("%-34s %-8s round %d: %.3f\n", metric.c_str(), subject.c_str(), round, value);
  std::fflush(stdout);
}

}  // namespace muxbridge::bench
