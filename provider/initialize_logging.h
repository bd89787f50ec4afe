// The module's logging set-up, run once per process by the class factory before the log banner.
#pragma once

// Points the log at "login.log" in the program-data folder (when the folder's path is known; the
// folder is not created here) and sets the level: the level stored in the configuration database
// when the process runs as LocalSystem, else OFF. When the stored level cannot be read, DEBUG is
// used and stored. Nothing escapes to the caller.
void InitializeLogging();
