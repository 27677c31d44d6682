#include <string>
#include <vector>

namespace morvelin::cli {

// Lines printed under the version; areas with runtime libraries add theirs.
std::vector<std::string> version_details() { return {}; }

}  // namespace morvelin::cli
