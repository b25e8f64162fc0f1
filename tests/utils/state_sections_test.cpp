/*
 * Checks that dropping the data model from the full section list yields exactly the record section
 * list.
 */
#include "utils/state_sections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using trelbo::utils::ALL_STATE_SECTIONS;
using trelbo::utils::DATA_MODEL;
using trelbo::utils::RECORD_SECTIONS;

TEST(StateSections, RecordSectionsAreAllSectionsButTheDataModelInTheSameOrder) {
  std::vector<std::string_view> without_data_model;
  std::copy_if(ALL_STATE_SECTIONS.begin(), ALL_STATE_SECTIONS.end(), std::back_inserter(without_data_model),
               [](std::string_view section) { return section != DATA_MODEL; });
  // Passing both end iterators makes a length mismatch fail too.
  EXPECT_TRUE(std::equal(without_data_model.begin(), without_data_model.end(), RECORD_SECTIONS.begin(),
                         RECORD_SECTIONS.end()));
  // Pins the literal name and index 1; the filtered comparison passes wherever the data model
  // sits.
  EXPECT_EQ(ALL_STATE_SECTIONS[1], "data_model");
}
