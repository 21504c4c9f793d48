namespace kelvra { int kUiPlaceholder = 0; }
