#pragma once
// The section names of a state document (the project's architecture state, the
// `.trelbostate` YAML mapping), so that every walk over one uses the same names in the
// same order.
#include <array>
#include <string_view>

namespace trelbo::utils {

inline constexpr std::string_view ARCHITECTURE = "architecture";
inline constexpr std::string_view DATA_MODEL = "data_model";
inline constexpr std::string_view DATA_FLOWS = "data_flows";
inline constexpr std::string_view CAPABILITIES = "capabilities";
inline constexpr std::string_view TECH_STACK = "tech_stack";
inline constexpr std::string_view SURFACE_AREA = "surface_area";
inline constexpr std::string_view EXTERNAL_SERVICES = "external_services";

// Every section, in document order (not alphabetical).
inline constexpr std::array<std::string_view, 7> ALL_STATE_SECTIONS{
    ARCHITECTURE, DATA_MODEL, DATA_FLOWS, CAPABILITIES, TECH_STACK, SURFACE_AREA, EXTERNAL_SERVICES};

// The sections that map record keys straight to records: all but DATA_MODEL, which
// keeps its records one level down, under `entities`. Diffs walk and report them in
// this order.
inline constexpr std::array<std::string_view, 6> RECORD_SECTIONS{
    ARCHITECTURE, DATA_FLOWS, CAPABILITIES, TECH_STACK, SURFACE_AREA, EXTERNAL_SERVICES};

}  // namespace trelbo::utils
