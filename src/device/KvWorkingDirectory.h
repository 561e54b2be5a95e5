#pragma once

// Makes sure the current directory holds kav.ini: if it does not, the
// folder of the running KvServer executable becomes the current directory.
// False when neither works.
bool KvCheckWorkingDirectory();
