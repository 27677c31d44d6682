// Anchor of the morvelin_gui library, which otherwise only joins the gui areas.
namespace morvelin::gui {
const char* gui_library_name() { return "morvelin_gui"; }
}  // namespace morvelin::gui
