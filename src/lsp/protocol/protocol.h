// The LSP records this system sends and reads, and nothing more.
#pragma once

#include "lsp/protocol/initialize.h"
#include "lsp/protocol/progress.h"
#include "lsp/protocol/workspace_symbol.h"
