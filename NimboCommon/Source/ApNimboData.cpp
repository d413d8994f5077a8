int apNimboPlaceholder = 0;
