<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim folders, folderName, folder, msgs, sortKey, pageNo, pageCount, total, first, last, i, cls, f
Dim names(), unread()

folderName = Request.QueryString("folder")
If folderName = "" Then folderName = "Inbox"
Set folders = CurrentUser.Folders
' Each folder object counts its messages when made: make each one once.
ReDim names(folders.Count - 1)
ReDim unread(folders.Count - 1)
For i = 0 To folders.Count - 1
  Set f = folders.Item(i)
  names(i) = f.Name
  unread(i) = f.UnreadMessagesCount
Next
Set folder = folders.GetFolder(folderName)
If folder Is Nothing Then Response.Redirect "mailbox.asp?folder=Inbox"
folderName = folder.Name

' Sorting: D/d date, T/t subject, F/f sender, S/s size (upper case ascending).
sortKey = Request.QueryString("sort")
If Len(sortKey) <> 1 Or InStr("DdTtFfSs", sortKey) = 0 Then sortKey = "d"
Set msgs = folder.Messages
msgs.SortMode = sortKey

total = msgs.Count
pageCount = Int((total + PAGE_SIZE - 1) / PAGE_SIZE)
If pageCount < 1 Then pageCount = 1
pageNo = Request.QueryString("page")
If IsNumeric(pageNo) And pageNo <> "" Then pageNo = CLng(pageNo) Else pageNo = 1
If pageNo < 1 Then pageNo = 1
If pageNo > pageCount Then pageNo = pageCount
first = (pageNo - 1) * PAGE_SIZE
last = first + PAGE_SIZE - 1
If last > total - 1 Then last = total - 1

Function SortLink(label, key)
  Dim k
  k = UCase(key)
  If sortKey = UCase(key) Then k = LCase(key)
  SortLink = "<a href=""mailbox.asp?folder=" & U(folderName) & "&amp;sort=" & k & """>" & label & "</a>"
End Function

Function FolderTitle(n)
  Select Case LCase(n)
    Case "inbox": FolderTitle = "收件箱"
    Case "sent": FolderTitle = "发件箱"
    Case "trash": FolderTitle = "垃圾箱"
    Case "draft": FolderTitle = "草稿箱"
    Case Else: FolderTitle = n
  End Select
End Function

PageHead FolderTitle(folderName)
%>
<ul class="folders">
<% For i = 0 To UBound(names) %>
  <li><a href="mailbox.asp?folder=<%= U(names(i)) %>"><%= H(FolderTitle(names(i))) %></a>
      <% If unread(i) > 0 Then %>(<%= unread(i) %>)<% End If %></li>
<% Next %>
</ul>
<div class="content">
<h2 id="folder-title"><%= H(FolderTitle(folderName)) %> <small>(<%= total %> 封)</small></h2>
<form method="post" action="action.asp" id="list-form">
<%= CsrfField() %>
<input type="hidden" name="folder" value="<%= H(folderName) %>">
<table class="list" id="messages">
<tr><th></th><th><%= SortLink("发件人", "F") %></th><th><%= SortLink("主题", "T") %></th>
    <th><%= SortLink("日期", "D") %></th><th><%= SortLink("大小", "S") %></th></tr>
<% For i = first To last
     cls = ""
     If msgs.MessageUnread(i) Then cls = " class=""unread"""
%>
<tr<%= cls %>>
  <td><input type="checkbox" name="id" value="<%= H(msgs.MessageID(i)) %>"></td>
  <td><%= H(msgs.MessageFrom(i)) %></td>
  <td><a class="subject" href="read.asp?folder=<%= U(folderName) %>&amp;id=<%= U(msgs.MessageID(i)) %>"><%= H(msgs.MessageSubject(i)) %><% If msgs.MessageSubject(i) = "" Then %>(无主题)<% End If %></a>
      <% If msgs.MessageAttachment(i) Then %> <span class="att">[附件]</span><% End If %></td>
  <td><%= H(msgs.MessageDate(i)) %></td>
  <td><%= FormatSize(msgs.MessageSize(i)) %></td>
</tr>
<% Next %>
</table>
<p>
  <button type="submit" name="op" value="delete" id="delete">删除</button>
  移动到 <select name="target">
<% For i = 0 To UBound(names) %>
    <option value="<%= H(names(i)) %>"><%= H(FolderTitle(names(i))) %></option>
<% Next %>
  </select>
  <button type="submit" name="op" value="move" id="move">移动</button>
</p>
</form>
<p class="pager">
<% If pageNo > 1 Then %><a href="mailbox.asp?folder=<%= U(folderName) %>&amp;sort=<%= sortKey %>&amp;page=<%= pageNo - 1 %>">上一页</a><% End If %>
<span>第 <%= pageNo %> / <%= pageCount %> 页</span>
<% If pageNo < pageCount Then %><a href="mailbox.asp?folder=<%= U(folderName) %>&amp;sort=<%= sortKey %>&amp;page=<%= pageNo + 1 %>" id="next-page">下一页</a><% End If %>
</p>
</div>
<% PageFoot %>
