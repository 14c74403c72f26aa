#pragma once
// What a killed writer leaves behind: temporary files of the settings, session, dictionary
// and transcript writers. Removed at start, before anything writes.
namespace tavrine::account {

// Sweeps the product and transcript folders, and the folders that links of the user's point
// into (there only the temporary files of the linked file). Each removal is logged.
void remove_stale_temp_files();

}  // namespace tavrine::account
