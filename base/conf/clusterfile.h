// Cluster-file reader: the operations the section readers of the cluster file
// share. Users: the resource table and the resource-map reader.
#pragma once

// Position of the resource `name` (exact) in the resource table of the shared
// definitions, or -1 for a null or unknown name.
int getResourceIndex(const char* name);
