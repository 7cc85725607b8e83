// The modal boxes and the folder dialog drawn on the session's display (GTK
// on the process's display thread). The asking thread waits for the answer
// and keeps running its own messages meanwhile, as a modal box does.
#pragma once

#pragma GCC visibility push(hidden)

// Fills the seams of the question boxes and of the folder dialog that no one
// has filled yet; false when no display can be opened (they stay as they
// were: every question answered with the choice that changes nothing).
bool UseDisplayDialogs();

struct IVorHtmlEngine;
// A window of the web view lives on the display: its questions and folder
// dialog are drawn there, and popups take their place in the display's work
// area. The headless engine's documents keep the seams their process set.
void UseDisplayFor(IVorHtmlEngine* engine);

#pragma GCC visibility pop
