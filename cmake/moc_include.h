// Qt 6.4's moc cannot parse libstdc++ headers that use the visibility macro
// (<coroutine>, <concepts>, <ranges>); defining it empty lets moc read them.
#pragma once
#ifndef _GLIBCXX_VISIBILITY
#define _GLIBCXX_VISIBILITY(V)
#endif
