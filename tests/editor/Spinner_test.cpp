/*
 * Checks the spinner's geometry and timing as plain calculations, with nothing drawn on screen.
 */
#include "editor/Spinner.h"

#include <gtest/gtest.h>

TEST (Spinner, DrawsInsideItsBoundsAndTurnsWithTheClock)
{
    EXPECT_EQ (Spinner::drawingArea ({ 0, 0, 28, 28 }), juce::Rectangle<float> (1.5f, 1.5f, 25, 25));
    // An inset of 1.5 per side would leave -1 by -2, so the size stops at 0.
    EXPECT_EQ (Spinner::drawingArea ({ 0, 0, 2, 1 }), juce::Rectangle<float> (1.5f, 1.5f, 0, 0));

    const float pi = juce::MathConstants<float>::pi;
    EXPECT_FLOAT_EQ (Spinner::angleAt (0), 0);
    EXPECT_FLOAT_EQ (Spinner::angleAt (200), pi / 2);
    EXPECT_FLOAT_EQ (Spinner::angleAt (1000), pi / 2) << "one turn per 800 ms";
    EXPECT_NEAR (Spinner::angleAt (799.999), 2 * pi, 1e-3);
}
